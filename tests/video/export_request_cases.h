/*
 * Pairs JSON payloads with the outcome expected of each and gathers them in one list that is built
 * on first use. Most payloads start from a valid one made by `export_payload` and change a single
 * thing, so a rejection can be traced to that change. Expected outcomes come from three small
 * factories; for an admitted request, a test flattens the result with `export_request_fields` and
 * checks it with `shows_fields`, which looks only at the fields the case names. The larger groups
 * are generated by loops over rule tables, so changing a rule means editing a table row and not
 * single cases.
 */
#pragma once

// One table of export requests as pages send them, and what admission makes of each:
// the request the queue receives (the fields listed must show), or the rejection code
// and whether the page hears of it (a failed job under the payload's usable id). The
// video tests run it against the admission itself, the bridge tests through the web
// event a page sends.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "video/export_engine.h"

namespace tessaran::video::testing {

using ExportJson = nlohmann::ordered_json;

// The default is an admitted request with no field checked. The factories below fill the members
// by position, so their order here must stay as it is.
struct ExportOutcome {
  std::string code = "accepted";  // or a rejection code
  bool answered = true;           // a rejection the page sees as a failed job
  // Only used for an admitted request; the rejection factories leave it empty.
  ExportJson fields = ExportJson::object();
};

inline ExportOutcome accepted(ExportJson fields = ExportJson::object()) {
  return {"accepted", true, std::move(fields)};
}
// The two rejections differ only in `answered`. This one is for an object payload whose id can be
// read and is well formed, so that the page can be told which job failed.
inline ExportOutcome failed(std::string code) { return {std::move(code), true, ExportJson::object()}; }
// For payloads without a usable id, and for the array form, which gets no answer even when its
// first element is a valid id.
inline ExportOutcome unanswered(std::string code) { return {std::move(code), false, ExportJson::object()}; }

// Cases are written as brace lists in this order: table, what, payload, outcome.
struct ExportRequestCase {
  std::string table;  // checks, ids, readers, delivery, profiles, depths, clamps, trims
  std::string what;
  ExportJson payload;
  ExportOutcome outcome;
};

// The `download` query is part of what makes this URL acceptable: the "a plain media URL" case has
// the same address without it and expects "url_rejected".
inline constexpr const char* kExportSourceUrl = "https://media.drovane.com/v/clip.mp4?download";

// The object a page sends; `extra` sets top-level keys, and `container` and `audio`
// inside `output`.
inline ExportJson export_payload(ExportJson video, const ExportJson& extra = ExportJson::object()) {
  // Id, URL and container are valid by themselves, so with a video object such as {"codec":
  // "h264"} the payload is admitted as it stands.
  ExportJson payload = {{"id", "export-0001"},
                        {"url", kExportSourceUrl},
                        {"output", {{"container", "mp4"}, {"video", std::move(video)}}}};
  // Extra keys overwrite the ones set above. An `output` key replaces the whole object, which is
  // how the "a null output" case is made.
  for (const auto& [key, value] : extra.items()) {
    if (key == "container" || key == "audio") {
      // These two are moved into `output`, so {"container": "webm"} sets output.container. Other
      // keys inside `output` cannot be reached this way and have to be set on the finished
      // payload.
      payload["output"][key] = value;
    } else {
      payload[key] = value;
    }
  }
  return payload;
}

// Every field of an admitted request, in words and numbers.
inline ExportJson export_request_fields(const ExportRequest& request) {
  // The names are looked up by the numeric value of the enum, so they must follow the order in
  // which its values are declared. With `at`, a value past the end throws instead of reading
  // outside the array.
  static constexpr std::array<const char*, 9> kProfiles{
      "baseline", "main", "high", "main10", "prores-proxy", "prores-lt", "prores-422", "prores-422-hq", "prores-4444"};
  static constexpr std::array<const char*, 3> kAudio{"aac", "copy", "none"};
  const auto& video = request.output.video;
  // An empty optional becomes null, so a case can demand that a setting is absent by expecting
  // null.
  auto optional = [](const auto& value) { return value ? ExportJson(*value) : ExportJson(nullptr); };
  ExportJson out;
  out["id"] = request.id;
  out["url"] = request.url.href();
  out["label"] = request.label;
  out["container"] = container_name(request.output.container);
  out["codec"] = codec_name(video.codec);
  out["depth"] = video.bit_depth;
  out["profile"] = video.profile ? ExportJson(kProfiles.at(static_cast<std::size_t>(*video.profile))) : ExportJson();
  // Mode and number are joined into one word pair, such as "bitrate 24000", so a case checks both
  // with a single string.
  out["rate"] =
      std::string(video.rate.mode == Rate::Mode::Bitrate ? "bitrate " : "quality ") + std::to_string(video.rate.value);
  out["prefer"] = video.prefer_quality ? "quality" : "hardware";
  // A scale with only a width reads [640, null], while no scale at all is a plain null; the two
  // are different outcomes.
  out["scale"] =
      video.scale ? ExportJson::array({optional(video.scale->width), optional(video.scale->height)}) : ExportJson();
  out["fps"] = optional(video.fps);
  out["toneMap"] = video.tone_map_off ? "off" : "auto";
  out["faststart"] = video.faststart;
  out["audio"] = kAudio.at(static_cast<std::size_t>(request.output.audio.codec));
  out["kbps"] = optional(request.output.audio.kbps);
  out["delivery"] = delivery_name(request.delivery);
  // Null stays in place when the request holds neither kind of trim.
  out["trim"] = nullptr;
  // The keys stand in the same order as in the expected trims, because ordered_json compares
  // objects in key order.
  if (const auto* window = std::get_if<TrimWindow>(&request.trim)) {
    out["trim"] = {{"start_us", window->start_us}, {"duration_us", window->duration_us}};
  } else if (const auto* frames = std::get_if<TrimFrames>(&request.trim)) {
    out["trim"] = {{"start_frame", frames->start_frame}, {"end_frame", frames->end_frame}};
  }
  return out;
}

// Each expected field equals the admitted request's.
inline ::testing::AssertionResult shows_fields(const ExportJson& actual, const ExportJson& expected) {
  // The check goes one way: fields that the case does not name are ignored, so a wrong value in
  // one of them goes unnoticed. The first mismatch ends the loop. Integers compare by value,
  // whatever their signedness, so an expected int 8 matches a stored unsigned 8.
  for (const auto& [key, value] : expected.items()) {
    if (!actual.contains(key)) return ::testing::AssertionFailure() << "no field " << key;
    if (actual[key] != value) {
      return ::testing::AssertionFailure()
             << key << " is " << actual[key].dump() << ", expected " << value.dump() << " in " << actual.dump();
    }
  }
  return ::testing::AssertionSuccess();
}

// The third table: the bit depths each codec accepts.
inline const std::vector<std::pair<std::string, std::vector<std::uint32_t>>>& codec_bit_depths() {
  // A row added here gives six more cases in `add_depth_table`, one for each depth tried there.
  static const std::vector<std::pair<std::string, std::vector<std::uint32_t>>> rows = {
      {"h264", {8}}, {"hevc", {8, 10}}, {"prores", {10}}, {"vp9", {8, 10}}, {"gif", {8}}, {"copy", {0}}};
  return rows;
}

namespace detail {

// One example for each check, followed by payloads that break two rules at once to show which is
// reported.
inline void add_checks(std::vector<ExportRequestCase>& cases) {
  auto add = [&](const char* what, ExportJson payload, ExportOutcome outcome) {
    cases.push_back({"checks", what, std::move(payload), std::move(outcome)});
  };
  const ExportJson h264 = {{"codec", "h264"}};
  add("not an object", ExportJson::array(), unanswered("bad_payload"));
  add("an unknown codec", export_payload({{"codec", "av1"}}), failed("bad_payload"));
  add("a short id", export_payload(h264, {{"id", "abc"}}), unanswered("bad_id"));
  add("a plain media URL", export_payload(h264, {{"url", "https://media.drovane.com/v/clip.mp4"}}),
      failed("url_rejected"));
  // The start is raised from -3 to 0 first, which leaves 0.04 s, under the 0.05 s minimum.
  // Measured from -3 the length would be 3.04 s and the trim would pass.
  add("a short trim after raising the start", export_payload(h264, {{"trim", {{"start", -3}, {"end", 0.04}}}}),
      failed("bad_payload"));
  add("frames backwards", export_payload(h264, {{"trim", {{"startFrame", 9}, {"endFrame", 3}}}}),
      failed("bad_payload"));
  // Equal frames are a trim of one frame, since the end frame is included.
  add("frames equal", export_payload(h264, {{"trim", {{"startFrame", 3}, {"endFrame", 3}}}}),
      accepted({{"trim", {{"start_frame", 3}, {"end_frame", 3}}}}));
  add("copy with a trim", export_payload({{"codec", "copy"}}, {{"trim", {{"start", 0}, {"end", 5}}}}),
      failed("unsupported_combination"));
  add("copy with fps", export_payload({{"codec", "copy"}, {"fps", 30}}), failed("unsupported_combination"));
  // Copy has no depth or rate of its own; both show as 0 when nothing is given.
  add("copy alone", export_payload({{"codec", "copy"}}), accepted({{"depth", 0}, {"rate", "bitrate 0"}}));
  add("webm with h264", export_payload(h264, {{"container", "webm"}}), failed("unsupported_combination"));
  add("gif with vp9", export_payload({{"codec", "vp9"}}, {{"container", "gif"}}), failed("unsupported_combination"));
  add("upload of a mov", export_payload(h264, {{"container", "mov"}, {"delivery", "upload"}}),
      failed("unsupported_combination"));
  add("h264 at 10 bits", export_payload({{"codec", "h264"}, {"bitDepth", 10}}), failed("unsupported_combination"));
  add("hevc with a prores profile", export_payload({{"codec", "hevc"}, {"profile", "prores-lt"}}),
      failed("unsupported_combination"));
  add("webm with aac", export_payload({{"codec", "vp9"}}, {{"container", "webm"}, {"audio", {{"codec", "aac"}}}}),
      failed("unsupported_combination"));
  // The audio default depends on the container: webm falls back to none, because the aac that mp4
  // would get is rejected there, as the case above shows.
  add("webm without audio", export_payload({{"codec", "vp9"}}, {{"container", "webm"}}), accepted({{"audio", "none"}}));
  // The first failed check decides.
  add("a bad trim before copy's trim", export_payload({{"codec", "copy"}}, {{"trim", {{"start", 0}, {"end", 0.04}}}}),
      failed("bad_payload"));
  // Together with the cases around it this fixes the order of the checks: the payload's structure,
  // then the id, the URL, the trim, and the combination of settings last.
  add("a bad id before a rejected URL", export_payload(h264, {{"id", "abc"}, {"url", "nope"}}), unanswered("bad_id"));
  add("a rejected URL before a bad trim", export_payload(h264, {{"url", "nope"}, {"trim", {{"start", 5}, {"end", 1}}}}),
      failed("url_rejected"));
  add("a bad trim before a bad combination",
      export_payload(h264, {{"container", "webm"}, {"trim", {{"start", 5}, {"end", 1}}}}), failed("bad_payload"));
  // The code names the missing output, but the short id still decides that the page gets no
  // answer.
  add("a missing output before a bad id", ExportJson{{"id", "abc"}, {"url", kExportSourceUrl}},
      unanswered("bad_payload"));
}

// The four codes, with and without a usable id in the payload.
inline void add_ids(std::vector<ExportRequestCase>& cases) {
  auto add = [&](const char* what, ExportJson payload, ExportOutcome outcome) {
    cases.push_back({"ids", what, std::move(payload), std::move(outcome)});
  };
  // Copy needs no further settings, so nothing but the id, the URL or the container can cause a
  // rejection here.
  const ExportJson copy = {{"codec", "copy"}};
  // The array form gives values by position: id, URL, three optional places left null, and the
  // output as [container, [codec]].
  auto positional = [](const char* url, const char* container) {
    return ExportJson::array(
        {"export-0001", url, nullptr, nullptr, nullptr, ExportJson::array({container, ExportJson::array({"copy"})})});
  };
  // The length limits are 8 and 64, both included; the cases at 7 and 65 fall just outside.
  // Letters, digits and the hyphen pass, while an underscore, a space or a letter outside ASCII
  // does not.
  add("8 characters", export_payload(copy, {{"id", "abcd-123"}}), accepted({{"id", "abcd-123"}}));
  add("64 characters", export_payload(copy, {{"id", std::string(64, 'a')}}), accepted({{"id", std::string(64, 'a')}}));
  add("7 characters", export_payload(copy, {{"id", "abcd-12"}}), unanswered("bad_id"));
  add("65 characters", export_payload(copy, {{"id", std::string(65, 'a')}}), unanswered("bad_id"));
  add("an underscore", export_payload(copy, {{"id", "abcd_1234"}}), unanswered("bad_id"));
  add("a space", export_payload(copy, {{"id", "abcd 1234"}}), unanswered("bad_id"));
  add("letters outside ASCII", export_payload(copy, {{"id", "export-\xC3\xAA\xC3\xAA"}}), unanswered("bad_id"));
  add("an empty id", export_payload(copy, {{"id", ""}}), unanswered("bad_id"));
  // The payload is incomplete, but its id can still be read, so the page hears of the failure.
  add("bad_payload, usable id: no url", ExportJson{{"id", "export-0001"}, {"output", export_payload(copy)["output"]}},
      failed("bad_payload"));
  add("bad_payload, usable id: an unknown key", export_payload(copy, {{"name", "x"}}), failed("bad_payload"));
  add("bad_payload, array form: no url", ExportJson::array({"export-0001"}), unanswered("bad_payload"));
  // An id of the wrong type is a fault of structure and gives "bad_payload"; "bad_id" is for a
  // text that breaks the length or character rules.
  add("bad_payload, id a number", export_payload(copy, {{"id", 12345678}}), unanswered("bad_payload"));
  add("bad_payload, id null", export_payload(copy, {{"id", nullptr}}), unanswered("bad_payload"));
  // Two faults in one payload: the numeric label decides the code, the short id decides that
  // nobody is told.
  add("bad_payload, short id", export_payload(copy, {{"id", "abc"}, {"label", 5}}), unanswered("bad_payload"));
  add("url_rejected, usable id: relative", export_payload(copy, {{"url", "/v/clip.mp4?download"}}),
      failed("url_rejected"));
  add("url_rejected, usable id: plain http", export_payload(copy, {{"url", "http://media.drovane.com/v.mp4?download"}}),
      failed("url_rejected"));
  add("url_rejected, usable id: another host", export_payload(copy, {{"url", "https://example.com/v.mp4?download"}}),
      failed("url_rejected"));
  // The same URL in an object payload is answered, as in the case above; the array form is what
  // makes the difference.
  add("url_rejected, array form", positional("https://example.com/v.mp4?download", "mp4"), unanswered("url_rejected"));
  add("unsupported_combination, usable id", export_payload(copy, {{"container", "webm"}}),
      failed("unsupported_combination"));
  add("unsupported_combination, array form", positional(kExportSourceUrl, "webm"),
      unanswered("unsupported_combination"));
  add("accepted, array form", positional(kExportSourceUrl, "mp4"),
      accepted({{"id", "export-0001"}, {"codec", "copy"}}));
}

// The record's readers: keys, aliases, kinds of numbers, words, positional forms.
inline void add_readers(std::vector<ExportRequestCase>& cases) {
  auto add = [&](const char* what, ExportJson payload, ExportOutcome outcome) {
    cases.push_back({"readers", what, std::move(payload), std::move(outcome)});
  };
  const std::string url = kExportSourceUrl;
  const ExportJson h264 = {{"codec", "h264"}};
  // Left-out places take the same defaults as absent keys: an empty label, no trim, and delivery
  // by download.
  add("positional",
      ExportJson::array(
          {"export-0001", url, nullptr, nullptr, nullptr, ExportJson::array({"mp4", ExportJson::array({"copy"})})}),
      accepted({{"container", "mp4"}, {"codec", "copy"}, {"label", ""}, {"trim", nullptr}, {"delivery", "download"}}));
  add("positional without output", ExportJson::array({"export-0001", url, nullptr}), unanswered("bad_payload"));
  // Six elements are the limit; one more is rejected instead of being ignored.
  add("positional with a seventh element",
      ExportJson::array(
          {"export-0001", url, nullptr, nullptr, nullptr, ExportJson::array({"mp4", ExportJson::array({"copy"})}), 1}),
      unanswered("bad_payload"));
  // Array and object forms can be mixed by level: here the payload and the output are objects and
  // only the video settings are an array, with nine places in a fixed order.
  add("positional video settings",
      export_payload(ExportJson::array({"h264", 8, "high", ExportJson::array({"quality", 70}), "quality",
                                        ExportJson::array({640, 360}), 30, "off", false})),
      accepted({{"depth", 8},
                {"profile", "high"},
                {"rate", "quality 70"},
                {"prefer", "quality"},
                {"scale", {640, 360}},
                {"fps", 30},
                {"toneMap", "off"},
                {"faststart", false}}));
  add("positional video settings, one too many",
      export_payload(ExportJson::array({"h264", 8, "high", nullptr, nullptr, nullptr, 30, "off", false, 1})),
      failed("bad_payload"));
  add("positional audio", export_payload(h264, {{"audio", ExportJson::array({"aac", 96})}}),
      accepted({{"audio", "aac"}, {"kbps", 96}}));
  // Two spellings of one key are rejected even when their values agree, so there is no question of
  // which one wins.
  add("both bit depth keys", export_payload({{"codec", "hevc"}, {"bitDepth", 10}, {"bit_depth", 10}}),
      failed("bad_payload"));
  add("snake bit depth", export_payload({{"codec", "hevc"}, {"bit_depth", 8}}), accepted({{"depth", 8}}));
  add("both tone map keys", export_payload({{"codec", "h264"}, {"toneMap", "off"}, {"tone_map", "off"}}),
      failed("bad_payload"));
  add("snake tone map", export_payload({{"codec", "h264"}, {"tone_map", "off"}}), accepted({{"toneMap", "off"}}));
  // The number must be written as an integer: 30.0 is a floating-point number in JSON and is
  // rejected although its value is whole.
  add("fps 30.0", export_payload({{"codec", "h264"}, {"fps", 30.0}}), failed("bad_payload"));
  add("fps 29.97", export_payload({{"codec", "h264"}, {"fps", 29.97}}), failed("bad_payload"));
  add("fps -1", export_payload({{"codec", "h264"}, {"fps", -1}}), failed("bad_payload"));
  add("fps as text", export_payload({{"codec", "h264"}, {"fps", "30"}}), failed("bad_payload"));
  // The largest 32-bit value is still read and then lowered to 120. One more, as in the 2^32 case
  // for kbps below, does not fit and is rejected before a clamp could apply.
  add("fps 4294967295", export_payload({{"codec", "h264"}, {"fps", 4294967295u}}), accepted({{"fps", 120}}));
  add("kbps -1", export_payload({{"codec", "h264"}, {"rate", {{"mode", "bitrate"}, {"kbps", -1}}}}),
      failed("bad_payload"));
  add("kbps 2^32", export_payload({{"codec", "h264"}, {"rate", {{"mode", "bitrate"}, {"kbps", 4294967296}}}}),
      failed("bad_payload"));
  add("kbps 9000.5", export_payload({{"codec", "h264"}, {"rate", {{"mode", "bitrate"}, {"kbps", 9000.5}}}}),
      failed("bad_payload"));
  add("rate without mode", export_payload({{"codec", "h264"}, {"rate", {{"kbps", 9000}}}}), failed("bad_payload"));
  add("bitrate without kbps", export_payload({{"codec", "h264"}, {"rate", {{"mode", "bitrate"}}}}),
      failed("bad_payload"));
  add("an unknown rate mode", export_payload({{"codec", "h264"}, {"rate", {{"mode", "crf"}, {"value", 20}}}}),
      failed("bad_payload"));
  // The rate object is an exception to the rule that unknown or surplus keys are rejected: the
  // mode picks the key that is read, and the others are passed over.
  add("rate ignores other keys",
      export_payload({{"codec", "h264"}, {"rate", {{"mode", "quality"}, {"value", 80}, {"kbps", 9000}}}}),
      accepted({{"rate", "quality 80"}}));
  add("rate as an array", export_payload({{"codec", "h264"}, {"rate", ExportJson::array({"bitrate", 9000})}}),
      accepted({{"rate", "bitrate 9000"}}));
  add("rate as an array of three", export_payload({{"codec", "h264"}, {"rate", ExportJson::array({"bitrate", 1, 2})}}),
      failed("bad_payload"));
  add("an unknown video key", export_payload({{"codec", "h264"}, {"colour", "red"}}), failed("bad_payload"));
  // `export_payload` would put an unknown key at the top level, so this one is written into the
  // finished payload.
  ExportJson output_key = export_payload(h264);
  output_key["output"]["format"] = "x";
  add("an unknown output key", output_key, failed("bad_payload"));
  add("an unknown scale key", export_payload({{"codec", "h264"}, {"scale", {{"width", 640}, {"depth", 1}}}}),
      failed("bad_payload"));
  add("an unknown audio key", export_payload(h264, {{"audio", {{"codec", "aac"}, {"rate", 1}}}}),
      failed("bad_payload"));
  // Null counts as absent only where a setting is optional. For the video, container, codec,
  // output, URL and audio codec it is an error.
  add("a null video", export_payload(nullptr), failed("bad_payload"));
  add("a null container", export_payload(h264, {{"container", nullptr}}), failed("bad_payload"));
  add("a null codec", export_payload({{"codec", nullptr}}), failed("bad_payload"));
  add("a null output", export_payload(h264, {{"output", nullptr}}), failed("bad_payload"));
  add("a null url", export_payload(h264, {{"url", nullptr}}), failed("bad_payload"));
  add("a null audio codec", export_payload(h264, {{"audio", {{"codec", nullptr}}}}), failed("bad_payload"));
  // Words are matched with their exact case, here and in the codec case below.
  add("profile Main", export_payload({{"codec", "h264"}, {"profile", "Main"}}), failed("bad_payload"));
  add("codec H264", export_payload({{"codec", "H264"}}), failed("bad_payload"));
  // A word may also come as an object with that word as its only key and null as its value. Any
  // other value, an empty object or a second key is rejected.
  add("codec as {word:null}", export_payload({{"codec", {{"copy", nullptr}}}}), accepted({{"codec", "copy"}}));
  add("codec as {word:1}", export_payload({{"codec", {{"copy", 1}}}}), failed("bad_payload"));
  add("codec as {}", export_payload({{"codec", ExportJson::object()}}), failed("bad_payload"));
  add("codec as two words", export_payload({{"codec", {{"copy", nullptr}, {"gif", nullptr}}}}), failed("bad_payload"));
  add("container as {word:null}", export_payload({{"codec", "gif"}}, {{"container", {{"gif", nullptr}}}}),
      accepted({{"container", "gif"}}));
  add("delivery as {word:null}", export_payload(h264, {{"delivery", {{"upload", nullptr}}}}),
      accepted({{"delivery", "upload"}}));
  add("an unknown delivery", export_payload(h264, {{"delivery", "email"}}), failed("bad_payload"));
  add("faststart as 1", export_payload({{"codec", "h264"}, {"faststart", 1}}), failed("bad_payload"));
  add("a null label", export_payload(h264, {{"label", nullptr}}), accepted({{"label", ""}}));
  add("a label that is a number", export_payload(h264, {{"label", 5}}), failed("bad_payload"));
  add("a null audio", export_payload(h264, {{"audio", nullptr}}), accepted({{"audio", "aac"}}));
  // With each optional key null, the result is the same as with the keys left out, including the
  // default rate and faststart.
  add("null optional video keys",
      export_payload({{"codec", "h264"},
                      {"bitDepth", nullptr},
                      {"profile", nullptr},
                      {"rate", nullptr},
                      {"prefer", nullptr},
                      {"scale", nullptr},
                      {"fps", nullptr},
                      {"toneMap", nullptr},
                      {"faststart", nullptr}}),
      accepted({{"depth", 8},
                {"profile", nullptr},
                {"rate", "bitrate 24000"},
                {"scale", nullptr},
                {"fps", nullptr},
                {"faststart", true}}));
  // The two spellings may be mixed between different keys; only giving both for the same frame is
  // an error, as a case below shows.
  add("frames with mixed aliases", export_payload(h264, {{"trim", {{"startFrame", 10}, {"end_frame", 20}}}}),
      accepted({{"trim", {{"start_frame", 10}, {"end_frame", 20}}}}));
  // The keys decide whether a trim is in seconds or in frames, and the two kinds cannot be
  // combined, not even when one of them is complete.
  add("start with endFrame", export_payload(h264, {{"trim", {{"start", 1}, {"endFrame", 20}}}}), failed("bad_payload"));
  add("start with startFrame", export_payload(h264, {{"trim", {{"start", 1}, {"startFrame", 1}, {"end", 2}}}}),
      failed("bad_payload"));
  add("both start frame keys",
      export_payload(h264, {{"trim", {{"startFrame", 1}, {"start_frame", 1}, {"endFrame", 2}}}}),
      failed("bad_payload"));
  add("fractional frames", export_payload(h264, {{"trim", {{"startFrame", 1.5}, {"endFrame", 3}}}}),
      failed("bad_payload"));
  add("an empty trim", export_payload(h264, {{"trim", ExportJson::object()}}), failed("bad_payload"));
  add("a trim of one number", export_payload(h264, {{"trim", ExportJson::array({1})}}), failed("bad_payload"));
  // The array holds start and end, while the request keeps start and length: [10, 20] becomes
  // 10,000,000 µs and 20 - 10 = 10 s, again 10,000,000 µs.
  add("trim as an array of seconds", export_payload(h264, {{"trim", ExportJson::array({10, 20})}}),
      accepted({{"trim", {{"start_us", 10000000}, {"duration_us", 10000000}}}}));
  add("an unknown top-level key", export_payload(h264, {{"extra", 1}}), failed("bad_payload"));
  // A bare string has no id field, so nobody is answered even though the text would be a valid id.
  add("a string payload", ExportJson("export-0001"), unanswered("bad_payload"));
  add("a number payload", ExportJson(1), unanswered("bad_payload"));
  add("a null payload", ExportJson(nullptr), unanswered("bad_payload"));
}

// The first table: the codecs each container takes, by delivery (absent is "download").
inline void add_delivery_table(std::vector<ExportRequestCase>& cases) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> downloads = {
      {"mp4", {"h264", "hevc", "copy"}},
      {"mov", {"h264", "hevc", "prores", "copy"}},
      {"webm", {"vp9"}},
      {"gif", {"gif"}}};
  const std::vector<std::string> uploads = {"h264", "hevc", "copy"};  // mp4 only
  // Four containers, six codecs and three ways to give the delivery make 72 cases. The rows admit
  // 9 pairs for a download, counted twice because an absent delivery means the same, and 3 for an
  // upload: 21 in all.
  for (const auto& [container, allowed] : downloads) {
    for (const std::string codec : {"h264", "hevc", "prores", "vp9", "gif", "copy"}) {
      for (const std::string delivery : {"", "download", "upload"}) {
        const bool upload = delivery == "upload";
        const std::vector<std::string> none;
        // For an upload the container's own row does not count: mp4 uses the upload list and the
        // other containers get an empty one, so mov with h264 passes as a download and fails as an
        // upload. All branches are const vectors, so the reference binds to one of them without a
        // copy.
        const auto& codecs = upload ? (container == "mp4" ? uploads : none) : allowed;
        const bool admitted = std::find(codecs.begin(), codecs.end(), codec) != codecs.end();
        ExportJson extra = {{"container", container}};
        // The key is left out altogether for the empty string, to test the default and not an
        // empty word.
        if (!delivery.empty()) extra["delivery"] = delivery;
        const bool audio = container == "mp4" || container == "mov";
        cases.push_back({"delivery", container + " " + codec + " " + (delivery.empty() ? "(no delivery)" : delivery),
                         export_payload({{"codec", codec}}, extra),
                         admitted ? accepted({{"container", container},
                                              {"codec", codec},
                                              {"delivery", upload ? "upload" : "download"},
                                              {"audio", audio ? "aac" : "none"}})
                                  : failed("unsupported_combination")});
      }
    }
  }
}

// The container each codec is admitted in for a download.
inline const char* home_container(std::string_view codec) {
  // Keeps the container out of the question in the tables below, so that a rejection there comes
  // from the profile, depth or clamp under test.
  if (codec == "prores") return "mov";
  if (codec == "vp9") return "webm";
  if (codec == "gif") return "gif";
  return "mp4";
}

// The second table: the profiles each codec allows, and its default bit depth.
inline void add_profile_table(std::vector<ExportRequestCase>& cases) {
  // The number is the depth a codec gets when none is given. It belongs to the codec and not to
  // the profile: hevc gets 10 with "main" as well as with "main10".
  const std::vector<std::tuple<std::string, std::vector<std::string>, int>> rows = {
      {"h264", {"baseline", "main", "high"}, 8},
      {"hevc", {"main", "main10"}, 10},
      {"prores", {"prores-proxy", "prores-lt", "prores-422", "prores-422-hq", "prores-4444"}, 10},
      {"vp9", {}, 8},
      {"gif", {}, 8},
      {"copy", {}, 0}};
  for (const auto& [codec, allowed, depth] : rows) {
    // Each of the six codecs is tried with all nine profiles and with none, 60 cases. Having no
    // profile is fine for each codec; with one, only the 3 + 2 + 5 pairs listed above pass.
    for (const std::string profile : {"", "baseline", "main", "high", "main10", "prores-proxy", "prores-lt",
                                      "prores-422", "prores-422-hq", "prores-4444"}) {
      ExportJson video = {{"codec", codec}};
      if (!profile.empty()) video["profile"] = profile;
      const bool admitted = profile.empty() || std::find(allowed.begin(), allowed.end(), profile) != allowed.end();
      cases.push_back({"profiles", codec + " " + (profile.empty() ? "(no profile)" : profile),
                       export_payload(video, {{"container", home_container(codec)}}),
                       admitted ? accepted({{"codec", codec},
                                            {"profile", profile.empty() ? ExportJson() : ExportJson(profile)},
                                            {"depth", depth}})
                                : failed("unsupported_combination")});
    }
  }
}

// Given as `bitDepth`; "copy" takes none given (its depth 0 comes only by default).
inline void add_depth_table(std::vector<ExportRequestCase>& cases) {
  // The six depths include values that no codec takes, such as 1, 12 and 16. Rejection is
  // "unsupported_combination", since the number itself reads well and only the pairing is wrong.
  for (const auto& [codec, allowed] : codec_bit_depths()) {
    for (std::uint32_t depth : {0u, 1u, 8u, 10u, 12u, 16u}) {
      // Without the exception for copy, its row {0} would make the case with an explicit 0 expect
      // to be admitted.
      const bool admitted = codec != "copy" && std::find(allowed.begin(), allowed.end(), depth) != allowed.end();
      cases.push_back({"depths", codec + " bitDepth " + std::to_string(depth),
                       export_payload({{"codec", codec}, {"bitDepth", depth}}, {{"container", home_container(codec)}}),
                       admitted ? accepted({{"codec", codec}, {"depth", depth}}) : failed("unsupported_combination")});
    }
  }
  // The "main" profile does not lower the default: the depth stays at 10.
  cases.push_back({"depths", "hevc main without bitDepth", export_payload({{"codec", "hevc"}, {"profile", "main"}}),
                   accepted({{"depth", 10}})});
  cases.push_back(
      {"depths", "prores-4444 with bitDepth 8",
       export_payload({{"codec", "prores"}, {"profile", "prores-4444"}, {"bitDepth", 8}}, {{"container", "mov"}}),
       failed("unsupported_combination")});
  cases.push_back({"depths", "h264 main10", export_payload({{"codec", "h264"}, {"profile", "main10"}}),
                   failed("unsupported_combination")});
  // An outsized depth is rejected, not brought into range as an outsized frame rate or bitrate
  // would be.
  cases.push_back({"depths", "vp9 bitDepth 2^32-1",
                   export_payload({{"codec", "vp9"}, {"bitDepth", 4294967295u}}, {{"container", "webm"}}),
                   failed("unsupported_combination")});
}

// Defaults and clamps: rate, scale, frame rate, audio, faststart, preferences, label.
inline void add_clamps(std::vector<ExportRequestCase>& cases) {
  auto add = [&](std::string what, ExportJson payload, ExportOutcome outcome) {
    cases.push_back({"clamps", std::move(what), std::move(payload), std::move(outcome)});
  };
  // The default rate follows the preference: 24,000 kbit/s for hardware, which is also the default
  // preference, and 60,000 for quality.
  for (const std::string codec : {"h264", "hevc", "vp9"}) {
    const ExportJson container = {{"container", home_container(codec)}};
    add(codec + " default rate", export_payload({{"codec", codec}}, container),
        accepted({{"rate", "bitrate 24000"}, {"prefer", "hardware"}}));
    add(codec + " default rate, prefer hardware", export_payload({{"codec", codec}, {"prefer", "hardware"}}, container),
        accepted({{"rate", "bitrate 24000"}, {"prefer", "hardware"}}));
    add(codec + " default rate, prefer quality", export_payload({{"codec", codec}, {"prefer", "quality"}}, container),
        accepted({{"rate", "bitrate 60000"}, {"prefer", "quality"}}));
  }
  // ProRes gets no default bitrate and shows 0, while gif defaults to a quality and not to a
  // bitrate.
  add("prores default rate", export_payload({{"codec", "prores"}}, {{"container", "mov"}}),
      accepted({{"rate", "bitrate 0"}}));
  add("gif default rate", export_payload({{"codec", "gif"}}, {{"container", "gif"}}),
      accepted({{"rate", "quality 80"}}));
  // Tone map and faststart are the two video settings that copy accepts; the loop below covers
  // those it refuses.
  add("copy in mp4 with tone map off and faststart false",
      export_payload({{"codec", "copy"}, {"toneMap", "off"}, {"faststart", false}}),
      accepted({{"depth", 0}, {"rate", "bitrate 0"}, {"toneMap", "off"}, {"faststart", false}}));
  // Giving the key is what counts, not its value: a bitDepth of 0, a bitrate of 0 and a hardware
  // preference equal what copy would have anyway and are still rejected.
  const std::vector<std::pair<std::string, ExportJson>> not_for_copy = {{"profile", "main"},
                                                                        {"rate", {{"mode", "bitrate"}, {"kbps", 0}}},
                                                                        {"prefer", "hardware"},
                                                                        {"scale", {{"width", 640}}},
                                                                        {"bitDepth", 0}};
  for (const auto& [key, value] : not_for_copy) {
    add("copy with " + key, export_payload({{"codec", "copy"}, {key, value}}), failed("unsupported_combination"));
  }
  add("copy in webm", export_payload({{"codec", "copy"}}, {{"container", "webm"}}), failed("unsupported_combination"));

  // Bitrates are held between 200 and 800,000, except that 0 is kept as 0: 150 becomes 200 and
  // 900,000 becomes 800,000. Quality is only capped, at 100. Values beyond the range are admitted
  // and changed, not rejected.
  const std::vector<std::tuple<std::string, std::uint32_t, std::string>> rates = {
      {"bitrate", 0, "bitrate 0"},           {"bitrate", 1, "bitrate 200"},
      {"bitrate", 150, "bitrate 200"},       {"bitrate", 200, "bitrate 200"},
      {"bitrate", 201, "bitrate 201"},       {"bitrate", 800000, "bitrate 800000"},
      {"bitrate", 900000, "bitrate 800000"}, {"bitrate", 4294967295u, "bitrate 800000"},
      {"quality", 0, "quality 0"},           {"quality", 100, "quality 100"},
      {"quality", 150, "quality 100"},       {"quality", 4294967295u, "quality 100"},
  };
  for (const auto& [mode, value, expected] : rates) {
    // The key that holds the number depends on the mode; with the wrong one the rate would count
    // as incomplete.
    const std::string key = mode == "bitrate" ? "kbps" : "value";
    add("h264 " + mode + " " + std::to_string(value),
        export_payload({{"codec", "h264"}, {"rate", {{"mode", mode}, {key, value}}}}), accepted({{"rate", expected}}));
  }
  add("prores with a bitrate",
      export_payload({{"codec", "prores"}, {"rate", {{"mode", "bitrate"}, {"kbps", 5000}}}}, {{"container", "mov"}}),
      accepted({{"rate", "bitrate 5000"}}));
  add("gif quality 250",
      export_payload({{"codec", "gif"}, {"rate", {{"mode", "quality"}, {"value", 250}}}}, {{"container", "gif"}}),
      accepted({{"rate", "quality 100"}}));

  // Each side is held between 2 and 7680 and rounded down to an even number: 7 becomes 6, 1081
  // becomes 1080, and 1 is raised to 2. A side that is not given stays null, and a scale with
  // neither side is no scale. In these brace lists {{"width", 1}} makes an object and {2, nullptr}
  // an array, because only the first consists of pairs that start with a string.
  const std::vector<std::pair<ExportJson, ExportJson>> scales = {
      {{{"width", 1}}, {2, nullptr}},
      {{{"width", 7681}, {"height", 1081}}, {7680, 1080}},
      {{{"width", 3}}, {2, nullptr}},
      {{{"width", 7679}}, {7678, nullptr}},
      {{{"width", 7}, {"height", 1}}, {6, 2}},
      {{{"width", 9000}}, {7680, nullptr}},
      {{{"height", 0}}, {nullptr, 2}},
      {{{"width", 1920}, {"height", 1080}}, {1920, 1080}},
      {{{"width", 4294967295u}}, {7680, nullptr}},
      {ExportJson::object(), nullptr},
      {{{"width", nullptr}, {"height", nullptr}}, nullptr},
  };
  for (const auto& [scale, expected] : scales) {
    add("scale " + scale.dump(), export_payload({{"codec", "h264"}, {"scale", scale}}),
        accepted({{"scale", expected}}));
  }
  // The range is 1 to 120, so 0 is raised to 1 and not taken as "keep the source's rate"; for that
  // the key has to be absent.
  for (auto [fps, expected] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {0, 1}, {1, 1}, {30, 30}, {120, 120}, {121, 120}, {240, 120}}) {
    add("fps " + std::to_string(fps), export_payload({{"codec", "h264"}, {"fps", fps}}), accepted({{"fps", expected}}));
  }

  // Audio: the container's default, a given codec; and faststart, by container.
  for (const std::string container : {"mp4", "mov", "webm", "gif"}) {
    const std::string codec = container == "mp4"    ? "h264"
                              : container == "mov"  ? "prores"
                              : container == "webm" ? "vp9"
                                                    : "gif";
    // One property decides two defaults below: mp4 and mov get aac audio and faststart, webm and
    // gif get neither.
    const bool muxes_audio = container == "mp4" || container == "mov";
    const ExportJson in = {{"container", container}};
    add(container + " without audio", export_payload({{"codec", codec}}, in),
        accepted({{"audio", muxes_audio ? "aac" : "none"}, {"kbps", nullptr}}));
    for (const std::string audio : {"aac", "copy", "none"}) {
      // Webm takes a copied track or none, gif only none, and mp4 and mov take all three.
      const bool admitted = container == "webm" ? audio != "aac" : container == "gif" ? audio == "none" : true;
      add(container + " with audio " + audio,
          export_payload({{"codec", codec}}, {{"container", container}, {"audio", {{"codec", audio}}}}),
          admitted ? accepted({{"audio", audio}, {"kbps", nullptr}}) : failed("unsupported_combination"));
    }
    add(container + " faststart absent", export_payload({{"codec", codec}}, in),
        accepted({{"faststart", muxes_audio}}));
    // Faststart asked for in webm or gif is quietly turned off, and the request is still admitted.
    add(container + " faststart true", export_payload({{"codec", codec}, {"faststart", true}}, in),
        accepted({{"faststart", muxes_audio}}));
    add(container + " faststart false", export_payload({{"codec", codec}, {"faststart", false}}, in),
        accepted({{"faststart", false}}));
  }
  // Audio bitrates are held between 32 and 640. Unlike the video bitrate, 0 has no special meaning
  // here and is raised to 32.
  for (auto [kbps, expected] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {0, 32}, {8, 32}, {32, 32}, {128, 128}, {640, 640}, {1000, 640}, {4294967295u, 640}}) {
    add("audio kbps " + std::to_string(kbps),
        export_payload({{"codec", "h264"}}, {{"audio", {{"codec", "aac"}, {"kbps", kbps}}}}),
        accepted({{"audio", "aac"}, {"kbps", expected}}));
  }
  // The clamp does not look at the codec: the 8 is raised to 32 even for a copied track.
  add("audio copy with kbps 8", export_payload({{"codec", "h264"}}, {{"audio", {{"codec", "copy"}, {"kbps", 8}}}}),
      accepted({{"audio", "copy"}, {"kbps", 32}}));
  add("audio kbps null", export_payload({{"codec", "h264"}}, {{"audio", {{"codec", "aac"}, {"kbps", nullptr}}}}),
      accepted({{"kbps", nullptr}}));
  // Lists each field that `export_request_fields` writes. A field added there should be added here
  // too, or its default goes unchecked.
  add("every default", export_payload({{"codec", "h264"}}),
      accepted({{"id", "export-0001"},
                {"url", kExportSourceUrl},
                {"label", ""},
                {"container", "mp4"},
                {"codec", "h264"},
                {"depth", 8},
                {"profile", nullptr},
                {"rate", "bitrate 24000"},
                {"prefer", "hardware"},
                {"scale", nullptr},
                {"fps", nullptr},
                {"toneMap", "auto"},
                {"faststart", true},
                {"audio", "aac"},
                {"kbps", nullptr},
                {"delivery", "download"},
                {"trim", nullptr}}));
  add("tone map auto given", export_payload({{"codec", "h264"}, {"toneMap", "auto"}}), accepted({{"toneMap", "auto"}}));
  // Characters that do not belong in a file name become underscores, with "?/" giving a single
  // one, and the spaces, dots and underscores at both ends are dropped.
  add("a label cleaned", export_payload({{"codec", "h264"}}, {{"label", " ..my:clip?/final__ "}}),
      accepted({{"label", "my_clip_final"}}));
  add("a label cut to 120 characters", export_payload({{"codec", "h264"}}, {{"label", std::string(200, 'a')}}),
      accepted({{"label", std::string(120, 'a')}}));
}

// Seconds and frames trims.
inline void add_trims(std::vector<ExportRequestCase>& cases) {
  // The trim's JSON goes into the case name. The codec is h264 unless a case passes copy, whose
  // refusal of trims is tested at the end.
  auto add = [&](const std::string& what, const ExportJson& trim, ExportOutcome outcome, const char* codec = "h264") {
    cases.push_back(
        {"trims", what + " " + trim.dump(), export_payload({{"codec", codec}}, {{"trim", trim}}), std::move(outcome)});
  };
  // The second value is a length, not the end of the window.
  auto window = [](std::uint64_t start_us, std::uint64_t duration_us) {
    return accepted({{"trim", {{"start_us", start_us}, {"duration_us", duration_us}}}});
  };
  auto frames = [](std::uint32_t start, std::uint32_t end) {
    return accepted({{"trim", {{"start_frame", start}, {"end_frame", end}}}});
  };
  // 0.05 s, or 50,000 µs, is the shortest length admitted; the next case lies just below it.
  add("the shortest", {{"start", 0}, {"end", 0.05}}, window(0, 50000));
  add("too short", {{"start", 0}, {"end", 0.04}}, failed("bad_payload"));
  // The start is raised to 0 before the length is taken, so the result is 2 s long and not 5 s.
  add("a negative start", {{"start", -3}, {"end", 2}}, window(0, 2000000));
  add("too short from a negative start", {{"start", -3}, {"end", 0.04}}, failed("bad_payload"));
  // The length is cut to one hour, 3,600 s, and the trim is still admitted. The next case is
  // exactly that long, 3610 - 10, and passes unchanged.
  add("two hours", {{"start", 0}, {"end", 7200}}, window(0, 3600000000u));
  add("an hour from 10", {{"start", 10}, {"end", 3610}}, window(10000000, 3600000000u));
  add("fractions", {{"start", 1}, {"end", 2.5}}, window(1000000, 1500000));
  add("backwards", {{"start", 5}, {"end", 1}}, failed("bad_payload"));
  add("empty", {{"start", 2}, {"end", 2}}, failed("bad_payload"));
  add("an array", ExportJson::array({10, 20}), window(10000000, 10000000));
  // 100,000,000,000,000 s would be 10^20 µs, more than 64 bits can hold, so the start stops at the
  // largest value. The length is worked out from the seconds and stays 1 s; a difference of two
  // capped values would be 0.
  add("a start beyond 64-bit microseconds", {{"start", 100000000000000}, {"end", 100000000000001}},
      window(18446744073709551615u, 1000000));
  // Even a start far outside the range of an integer must end up as 0, so the raise has to come
  // before the conversion to microseconds.
  add("a far negative start", {{"start", -1e300}, {"end", 1}}, window(0, 1000000));
  add("a null end", {{"start", 0}, {"end", nullptr}}, failed("bad_payload"));
  add("a seconds trim with a third key", {{"start", 0}, {"end", 1}, {"step", 1}}, failed("bad_payload"));
  add("no trim", nullptr, accepted({{"trim", nullptr}}));
  add("frames equal", {{"startFrame", 10}, {"endFrame", 10}}, frames(10, 10));
  add("frames backwards", {{"startFrame", 11}, {"endFrame", 10}}, failed("bad_payload"));
  // The end may use the full 32-bit range. One more, in the case of a frame beyond 32 bits, is
  // rejected and does not wrap around to 0.
  add("frames in snake case", {{"start_frame", 0}, {"end_frame", 4294967295u}}, frames(0, 4294967295u));
  add("a negative frame", {{"startFrame", -1}, {"endFrame", 10}}, failed("bad_payload"));
  add("a frame beyond 32 bits", {{"startFrame", 0}, {"endFrame", 4294967296}}, failed("bad_payload"));
  add("copy with seconds", {{"start", 0}, {"end", 5}}, failed("unsupported_combination"), "copy");
  add("copy with frames", {{"startFrame", 0}, {"endFrame", 5}}, failed("unsupported_combination"), "copy");
  // The trim's own check comes before the combination with copy, so the short length sets the
  // code.
  add("copy with a short trim", {{"start", 0}, {"end", 0.04}}, failed("bad_payload"), "copy");
  add("copy without a trim", nullptr, accepted({{"trim", nullptr}}), "copy");
}

}  // namespace detail

// The list is built on the first call and kept until the program ends, so references and pointers
// to its cases stay valid.
inline const std::vector<ExportRequestCase>& export_request_cases() {
  static const std::vector<ExportRequestCase> cases = [] {
    std::vector<ExportRequestCase> out;
    // The groups do not depend on each other; their order here only sets the order of the cases.
    detail::add_checks(out);
    detail::add_ids(out);
    detail::add_readers(out);
    detail::add_delivery_table(out);
    detail::add_profile_table(out);
    detail::add_depth_table(out);
    detail::add_clamps(out);
    detail::add_trims(out);
    return out;
  }();
  return cases;
}

}  // namespace tessaran::video::testing
