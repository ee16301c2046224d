// Export requests from pages: each check in order, and the values the queue receives.

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "bridge/policy.h"
#include "video/export_naming.h"
#include "video/export_request.h"

namespace tessaran::video {
namespace {

using json = nlohmann::ordered_json;

json request(json video, json extra = json::object()) {
  json payload = {{"id", "export-0001"},
                  {"url", "https://media.drovane.com/v/clip.mp4?download"},
                  {"output", {{"container", "mp4"}, {"video", std::move(video)}}}};
  for (auto& [key, value] : extra.items()) {
    if (key == "container") {
      payload["output"]["container"] = value;
    } else if (key == "audio") {
      payload["output"]["audio"] = value;
    } else {
      payload[key] = value;
    }
  }
  return payload;
}

std::string outcome(const json& payload) {
  auto checked = accept_export_request(payload, bridge::is_allowed_video_source_url);
  if (auto* code = std::get_if<ExportRejection>(&checked)) return std::string(export_rejection_text(*code));
  return "accepted";
}

TEST(ExportRequest, ChecksInOrder) {
  struct Case {
    const char* what;
    json payload;
    const char* expected;
  };
  const Case cases[] = {
      {"not an object", json::array(), "bad_payload"},
      {"an unknown codec", request({{"codec", "av1"}}), "bad_payload"},
      {"a short id", request({{"codec", "h264"}}, {{"id", "abc"}}), "bad_id"},
      {"a plain media URL", request({{"codec", "h264"}}, {{"url", "https://media.drovane.com/v/clip.mp4"}}),
       "url_rejected"},
      {"a short trim after raising the start", request({{"codec", "h264"}}, {{"trim", {{"start", -3}, {"end", 0.04}}}}),
       "bad_payload"},
      {"frames backwards", request({{"codec", "h264"}}, {{"trim", {{"startFrame", 9}, {"endFrame", 3}}}}),
       "bad_payload"},
      {"frames equal", request({{"codec", "h264"}}, {{"trim", {{"startFrame", 3}, {"endFrame", 3}}}}), "accepted"},
      {"copy with a trim", request({{"codec", "copy"}}, {{"trim", {{"start", 0}, {"end", 5}}}}),
       "unsupported_combination"},
      {"copy with fps", request({{"codec", "copy"}, {"fps", 30}}), "unsupported_combination"},
      {"copy alone", request({{"codec", "copy"}}), "accepted"},
      {"webm with h264", request({{"codec", "h264"}}, {{"container", "webm"}}), "unsupported_combination"},
      {"gif with vp9", request({{"codec", "vp9"}}, {{"container", "gif"}}), "unsupported_combination"},
      {"upload of a mov", request({{"codec", "h264"}}, {{"container", "mov"}, {"delivery", "upload"}}),
       "unsupported_combination"},
      {"h264 at 10 bits", request({{"codec", "h264"}, {"bitDepth", 10}}), "unsupported_combination"},
      {"hevc with a prores profile", request({{"codec", "hevc"}, {"profile", "prores-lt"}}), "unsupported_combination"},
      {"webm with aac", request({{"codec", "vp9"}}, {{"container", "webm"}, {"audio", {{"codec", "aac"}}}}),
       "unsupported_combination"},
      {"webm without audio", request({{"codec", "vp9"}}, {{"container", "webm"}}), "accepted"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.payload), c.expected) << c.what;
}

TEST(ExportRequest, ValuesTheQueueReceives) {
  auto accepted = [](const json& payload) {
    auto checked = accept_export_request(payload, bridge::is_allowed_video_source_url);
    EXPECT_TRUE(std::holds_alternative<ExportRequest>(checked)) << payload.dump();
    return std::holds_alternative<ExportRequest>(checked) ? std::get<ExportRequest>(checked) : ExportRequest{};
  };
  auto hevc = accepted(request({{"codec", "hevc"}}, {{"trim", {{"start", 0}, {"end", 7200}}}}));
  EXPECT_EQ(hevc.output.video.bit_depth, 10u);
  EXPECT_EQ(std::get<TrimWindow>(hevc.trim).duration_us, 3600000000u);
  EXPECT_EQ(hevc.output.video.rate.mode, Rate::Mode::Bitrate);
  EXPECT_EQ(hevc.output.video.rate.value, 24000u);
  EXPECT_EQ(hevc.output.audio.codec, AudioCodec::aac);
  EXPECT_TRUE(hevc.output.video.faststart);

  auto low = accepted(request({{"codec", "h264"},
                               {"rate", {{"mode", "bitrate"}, {"kbps", 50}}},
                               {"scale", {{"width", 7}, {"height", 1}}},
                               {"fps", 0}}));
  EXPECT_EQ(low.output.video.rate.value, 200u);
  EXPECT_EQ(low.output.video.scale->width, 6u);
  EXPECT_EQ(low.output.video.scale->height, 2u);
  EXPECT_EQ(low.output.video.fps, 1u);
  auto high = accepted(request({{"codec", "h264"},
                                {"rate", {{"mode", "bitrate"}, {"kbps", 1000000}}},
                                {"scale", {{"width", 9000}}},
                                {"fps", 240}}));
  EXPECT_EQ(high.output.video.rate.value, 800000u);
  EXPECT_EQ(high.output.video.scale->width, 7680u);
  EXPECT_FALSE(high.output.video.scale->height);
  EXPECT_EQ(high.output.video.fps, 120u);
  auto quality = accepted(request({{"codec", "h264"}, {"rate", {{"mode", "quality"}, {"value", 250}}}}));
  EXPECT_EQ(quality.output.video.rate.value, 100u);
  auto labelled = accepted(request({{"codec", "h264"}}, {{"label", " ..my:clip?/final__ "}}));
  EXPECT_EQ(labelled.label, "my_clip_final");
  auto prores = accepted(request({{"codec", "prores"}, {"profile", "prores-4444"}}, {{"container", "mov"}}));
  EXPECT_EQ(prores.output.video.profile, VideoProfile::prores_4444);
  EXPECT_EQ(prores.output.video.bit_depth, 10u);

  EXPECT_TRUE(is_valid_request_id("abcd-1234"));
  EXPECT_FALSE(is_valid_request_id("abc_1234"));
  EXPECT_FALSE(web_event_request_id(json{{"id", "abc"}}));
}

}  // namespace
}  // namespace tessaran::video

namespace tessaran::video {
namespace {

struct NameCase {
  const char* label;
  const char* base;
  const char* expected;
};

TEST(ExportNaming, TheDeliveredName) {
  ExportRequest r;
  r.url = *Url::parse("https://media.tessaran.test/v/clip.mp4");
  const NameCase cases[] = {
      {"Summer trip", "anything", "Summer trip.mp4"},
      {"original", "Sunset", "Sunset.mp4"},
      {"Upscaled video", "Sunset", "Sunset Upscaled video.mp4"},
      {"upscaled sunset clip", "Sunset", "upscaled sunset clip.mp4"},
      {"Video", "video", "Video.mp4"},
      {"HEVC video", "hevc", "HEVC video.mp4"},
      {"upscaled", "Sunset upscaled", "Sunset upscaled upscaled.mp4"},
      {"video", "vid", "vid.mp4"},
      {"", "tessaran-trim", "tessaran-trim.mp4"},
      {"Beach day", "tessaran-trim", "Beach day.mp4"},
      {"a/b:c*d", "x", "a_b_c_d.mp4"},
      {"???", "", "tessaran.mp4"},
      {" ..My clip.. ", "x", "My clip.mp4"},
  };
  for (const auto& c : cases) {
    r.label = clean_file_name_text(c.label);
    EXPECT_EQ(export_file_name(r, c.base), c.expected) << c.label;
  }
  r.label = std::string(200, 'a');
  EXPECT_EQ(clean_file_name_text(r.label).size(), 120u);
  // A long name still leaves room for " (999)" within 255 bytes, cut between characters.
  std::string accents;
  for (int i = 0; i < 119; ++i) accents += "\xC3\xA9\xE2\x82\xAC";
  r.label = accents.substr(0, 400);
  auto fitted = export_file_name(r, "x");
  EXPECT_LE(fitted.size() + 6, 255u);
  EXPECT_TRUE(utf8::is_valid(fitted));
  r.output.container = ExportContainer::gif;
  r.label = "";
  EXPECT_EQ(export_file_name(r, "tessaran-trim"), "tessaran-trim.gif");
}

TEST(ExportNaming, BaseNameAndSourceExtension) {
  ExportRequest r;
  auto base = [&](const char* url, std::optional<std::string> hint = std::nullopt) {
    r.url = *Url::parse(url);
    return export_base_name(r, hint);
  };
  EXPECT_EQ(base("https://m.tessaran.test/v/original.mp4"), "original");
  EXPECT_EQ(base("https://m.tessaran.test/"), "tessaran");
  EXPECT_EQ(base("https://m.tessaran.test/", std::string("Sunset")), "Sunset");
  EXPECT_EQ(base("https://m.tessaran.test/v/original.mp4?filename=Holiday.mov"), "Holiday");
  EXPECT_EQ(base("https://m.tessaran.test/v/original.mp4", std::string("Sea")), "Sea");
  auto extension = [](const char* url) { return source_file_extension(*Url::parse(url)); };
  EXPECT_EQ(extension("https://m.tessaran.test/export/clip.WebM"), "webm");
  EXPECT_EQ(extension("https://m.tessaran.test/export/clip.longext"), "bin");
  EXPECT_EQ(extension("https://m.tessaran.test/export/clip"), "bin");
  EXPECT_EQ(extension("https://m.tessaran.test/export/clip."), "");
  EXPECT_EQ(disposition_file_stem(std::string(R"(attachment; filename="Sunset clip.mp4")")), "Sunset clip");
  EXPECT_FALSE(disposition_file_stem(std::string("attachment")));
  EXPECT_TRUE(is_generic_media_name("Upscaled video"));
  EXPECT_FALSE(is_generic_media_name("Upscaled sunset"));
  EXPECT_FALSE(is_generic_media_name("--"));
}

}  // namespace
}  // namespace tessaran::video

namespace tessaran::video {
namespace {

TEST(ExportRequest, TheRecordReaders) {
  const std::string url = "https://media.drovane.com/v/clip.mp4?download";
  auto outcome_of = [](const json& payload) {
    auto checked = accept_export_request(payload, bridge::is_allowed_video_source_url);
    if (auto* code = std::get_if<ExportRejection>(&checked)) return std::string(export_rejection_text(*code));
    return std::string("accepted");
  };
  auto with_video = [&](json video, json extra = json::object()) {
    json payload = {{"id", "export-0001"}, {"url", url}, {"output", {{"container", "mp4"}, {"video", video}}}};
    for (auto& [key, value] : extra.items()) payload[key] = value;
    return payload;
  };
  struct Case {
    const char* what;
    json payload;
    const char* expected;
  };
  const Case cases[] = {
      {"positional",
       json::array({"export-0001", url, nullptr, nullptr, nullptr, json::array({"mp4", json::array({"copy"})})}),
       "accepted"},
      {"positional without output", json::array({"export-0001", url, nullptr}), "bad_payload"},
      {"positional with a seventh element",
       json::array({"export-0001", url, nullptr, nullptr, nullptr, json::array({"mp4", json::array({"copy"})}), 1}),
       "bad_payload"},
      {"both bit depth keys", with_video({{"codec", "hevc"}, {"bitDepth", 10}, {"bit_depth", 10}}), "bad_payload"},
      {"snake bit depth", with_video({{"codec", "hevc"}, {"bit_depth", 10}}), "accepted"},
      {"fps 30.0", with_video({{"codec", "h264"}, {"fps", 30.0}}), "bad_payload"},
      {"fps as text", with_video({{"codec", "h264"}, {"fps", "30"}}), "bad_payload"},
      {"kbps -1", with_video({{"codec", "h264"}, {"rate", {{"mode", "bitrate"}, {"kbps", -1}}}}), "bad_payload"},
      {"kbps 2^32", with_video({{"codec", "h264"}, {"rate", {{"mode", "bitrate"}, {"kbps", 4294967296}}}}),
       "bad_payload"},
      {"kbps 9000.5", with_video({{"codec", "h264"}, {"rate", {{"mode", "bitrate"}, {"kbps", 9000.5}}}}),
       "bad_payload"},
      {"rate without mode", with_video({{"codec", "h264"}, {"rate", {{"kbps", 9000}}}}), "bad_payload"},
      {"rate ignores other keys",
       with_video({{"codec", "h264"}, {"rate", {{"mode", "quality"}, {"value", 80}, {"kbps", 9000}}}}), "accepted"},
      {"rate as an array", with_video({{"codec", "h264"}, {"rate", json::array({"bitrate", 9000})}}), "accepted"},
      {"an unknown video key", with_video({{"codec", "h264"}, {"colour", "red"}}), "bad_payload"},
      {"a null video", with_video(nullptr), "bad_payload"},
      {"profile Main", with_video({{"codec", "h264"}, {"profile", "Main"}}), "bad_payload"},
      {"codec as {word:null}", with_video({{"codec", {{"copy", nullptr}}}}), "accepted"},
      {"codec as {word:1}", with_video({{"codec", {{"copy", 1}}}}), "bad_payload"},
      {"codec as two words", with_video({{"codec", {{"copy", nullptr}, {"gif", nullptr}}}}), "bad_payload"},
      {"null audio", with_video({{"codec", "h264"}}, {{"label", nullptr}}), "accepted"},
      {"frames with mixed aliases",
       with_video({{"codec", "h264"}}, {{"trim", {{"startFrame", 10}, {"end_frame", 20}}}}), "accepted"},
      {"start with endFrame", with_video({{"codec", "h264"}}, {{"trim", {{"start", 1}, {"endFrame", 20}}}}),
       "bad_payload"},
      {"fractional frames", with_video({{"codec", "h264"}}, {{"trim", {{"startFrame", 1.5}, {"endFrame", 3}}}}),
       "bad_payload"},
      {"trim as an array of seconds", with_video({{"codec", "h264"}}, {{"trim", json::array({10, 20})}}), "accepted"},
      {"an unknown top-level key", with_video({{"codec", "h264"}}, {{"extra", 1}}), "bad_payload"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of(c.payload), c.expected) << c.what;

  auto checked = accept_export_request(with_video({{"codec", "h264"}}, {{"trim", json::array({10, 20})}}),
                                       bridge::is_allowed_video_source_url);
  ASSERT_TRUE(std::holds_alternative<ExportRequest>(checked));
  EXPECT_EQ(std::get<TrimWindow>(std::get<ExportRequest>(checked).trim), (TrimWindow{10'000'000, 10'000'000}));
}

}  // namespace
}  // namespace tessaran::video
