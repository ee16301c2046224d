// Export requests from pages: each check in order, and the values the queue receives.

#include <algorithm>
#include <string_view>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "bridge/policy.h"
#include "export_request_cases.h"
#include "video/export_naming.h"
#include "video/export_request.h"
#include "video/scrub_front.h"

namespace tessaran::video {
namespace {

using json = nlohmann::ordered_json;

using testing::export_request_cases;

// Runs the shared table's cases of `tables` against the admission itself: the code,
// whether the payload names a job to fail, or the fields of the admitted request.
void run_admission_table(std::initializer_list<std::string_view> tables) {
  // Counts the cases whose table name matched. A mistyped name makes the loop skip everything, and
  // the test would pass without checking anything. The final check catches that only when none of
  // the listed tables matched; one wrong name beside a right one goes unnoticed.
  int ran = 0;
  for (const auto& c : export_request_cases()) {
    if (std::find(tables.begin(), tables.end(), c.table) == tables.end()) continue;
    ++ran;
    auto checked = accept_export_request(c.payload, bridge::is_allowed_video_source_url);
    // The admission returns a variant, so the rejection is tried first and the loop moves on.
    // Without the continue, the std::get below would throw on a rejected payload and end the test
    // before the remaining cases.
    if (const auto* code = std::get_if<ExportRejection>(&checked)) {
      EXPECT_EQ(export_rejection_text(*code), c.outcome.code) << c.table << ": " << c.what;
      // The id is read from the raw payload, since a rejection carries no request. A payload can
      // therefore be refused and still name its job, and each rejected case says which of the two
      // it expects.
      EXPECT_EQ(web_event_request_id(c.payload).has_value(), c.outcome.answered) << c.table << ": " << c.what;
      continue;
    }
    EXPECT_EQ(c.outcome.code, "accepted") << c.table << ": " << c.what;
    EXPECT_TRUE(
        testing::shows_fields(testing::export_request_fields(std::get<ExportRequest>(checked)), c.outcome.fields))
        << c.table << ": " << c.what;
  }
  EXPECT_GT(ran, 0);
}

TEST(ExportRequest, ChecksInOrder) {
  run_admission_table({"checks", "ids", "delivery", "profiles", "depths"});
  // The bit depth rule alone, for every codec.
  for (const auto& [name, allowed] : testing::codec_bit_depths()) {
    // The chain ends in copy, so a name it doesn't list is tested as copy. A codec added to the
    // shared table needs its own arm here, or its depths are compared with the rule for copy.
    const VideoCodec codec = name == "h264"     ? VideoCodec::h264
                             : name == "hevc"   ? VideoCodec::hevc
                             : name == "prores" ? VideoCodec::prores
                             : name == "vp9"    ? VideoCodec::vp9
                             : name == "gif"    ? VideoCodec::gif
                                                : VideoCodec::copy;
    // Both directions are checked: a depth in the codec's list must be allowed, and one outside
    // it, such as 0 or 1, must be refused. A depth in the shared table but not in this list is
    // never tried.
    for (std::uint32_t depth : {0u, 1u, 8u, 10u, 12u, 16u}) {
      const bool expected = std::find(allowed.begin(), allowed.end(), depth) != allowed.end();
      EXPECT_EQ(codec_allows_bit_depth(codec, depth), expected) << name << " " << depth;
    }
  }
}

TEST(ExportRequest, AFailedReadSaysWhy) {
  const json h264 = {{"codec", "h264"}};
  const std::string url = testing::kExportSourceUrl;
  auto video = [](json fields) { return testing::export_payload(std::move(fields)); };
  // Works on a copy of the payload. Update replaces a key that exists and adds one that doesn't,
  // so an extra of id null leaves the id present with a null value, which reads as a wrong type
  // and not as a missing field.
  auto with = [](json payload, const json& extra) {
    payload.update(extra);
    return payload;
  };
  // The helper above can only add or replace keys, so a missing container has to be made by
  // erasing it.
  json no_container = video(h264);
  no_container["output"].erase("container");
  // Structs may also arrive as arrays, matched by position: "mp4" is the container and "copy" the
  // codec. In the cases below, the length in an error is the index of the first required element
  // not found. An array of id and url passes over label, trim and delivery, which may be absent,
  // and stops at output, index 5, hence "invalid length 5"; an empty array stops at id, index 0.
  const json output = json::array({"mp4", json::array({"copy"})});
  const std::pair<json, std::string_view> cases[] = {
      {with(video(h264), {{"name", "x"}}),
       "unknown field `name`, expected one of `id`, `url`, `label`, `trim`, `delivery`, `output`"},
      {json{{"url", url}, {"output", output}}, "missing field `id`"},
      {json{{"id", "export-0001"}}, "missing field `url`"},
      {json{{"id", "export-0001"}, {"url", url}}, "missing field `output`"},
      {json::array({"export-0001", url}), "invalid length 5, expected struct RawExportRequest with 6 elements"},
      {json::array(), "invalid length 0, expected struct RawExportRequest with 6 elements"},
      {json::array({"export-0001", url, nullptr, nullptr, nullptr, output, 1}),
       "invalid length 7, expected fewer elements in array"},
      {json("export-0001"), R"(invalid type: string "export-0001", expected struct RawExportRequest)"},
      {json(1), "invalid type: integer `1`, expected struct RawExportRequest"},
      {json(true), "invalid type: boolean `true`, expected struct RawExportRequest"},
      {json(nullptr), "invalid type: null, expected struct RawExportRequest"},
      {with(video(h264), {{"id", nullptr}}), "invalid type: null, expected a string"},
      {with(video(h264), {{"output", nullptr}}), "invalid type: null, expected struct OutputSettings"},
      {no_container, "missing field `container`"},
      {video({{"codec", "hevc"}, {"bitDepth", 10}, {"bit_depth", 10}}), "duplicate field `bit_depth`"},
      {video({{"codec", "h264"}, {"tone_map", "off"}, {"toneMap", "off"}}), "duplicate field `tone_map`"},
      {video({{"codec", "H264"}}),
       "unknown variant `H264`, expected one of `h264`, `hevc`, `prores`, `vp9`, `gif`, `copy`"},
      {video({{"codec", "h264"}, {"prefer", "fast"}}), "unknown variant `fast`, expected `hardware` or `quality`"},
      {video({{"codec", 5}}), "invalid type: integer `5`, expected string or map"},
      {video({{"codec", {{"copy", nullptr}, {"gif", nullptr}}}}), "invalid value: map, expected map with a single key"},
      {video({{"codec", "h264"}, {"fps", 29.97}}), "invalid type: floating point `29.97`, expected u32"},
      {video({{"codec", "h264"}, {"fps", 30.0}}), "invalid type: floating point `30.0`, expected u32"},
      {video({{"codec", "h264"}, {"fps", -1}}), "invalid value: integer `-1`, expected u32"},
      {video({{"codec", "h264"}, {"fps", 4294967296}}), "invalid value: integer `4294967296`, expected u32"},
      {video({{"codec", "h264"}, {"fps", "30"}}), R"(invalid type: string "30", expected u32)"},
      {video({{"codec", "h264"}, {"faststart", 1}}), "invalid type: integer `1`, expected a boolean"},
      {video({{"codec", "h264"}, {"colour", "red"}}),
       "unknown field `colour`, expected one of `codec`, `bit_depth`, `profile`, `rate`, `prefer`, `scale`, `fps`, "
       "`tone_map`, `faststart`"},
      {video({{"codec", "h264"}, {"scale", {{"width", 640}, {"depth", 1}}}}),
       "unknown field `depth`, expected `width` or `height`"},
      {video(json::array({"h264", 8, "high", nullptr, nullptr, nullptr, 30, "off", false, 1})),
       "invalid length 10, expected fewer elements in array"},
      {video({{"codec", "h264"}, {"rate", {{"kbps", 9000}}}}), "missing field `mode`"},
      {video({{"codec", "h264"}, {"rate", {{"mode", "bitrate"}}}}), "missing field `kbps`"},
      {video({{"codec", "h264"}, {"rate", {{"mode", "crf"}}}}),
       "unknown variant `crf`, expected `bitrate` or `quality`"},
      {with(video(h264), {{"trim", {{"start", 1}, {"endFrame", 20}}}}),
       "data did not match any variant of untagged enum RawTrim"},
      {with(video(h264), {{"trim", {{"startFrame", 1.5}, {"endFrame", 3}}}}),
       "data did not match any variant of untagged enum RawTrim"},
  };
  // The texts are compared whole, so rewording an error or reordering a field list breaks a case.
  // Some pairs mark a boundary: 30.0 is refused for fps although it is whole, and 4294967296 is
  // one more than a u32 holds. The bitDepth and bit_depth spellings are one field, so sending both
  // is a duplicate even when the values agree.
  for (const auto& [payload, text] : cases) {
    // The assertion stops the test if a payload is read successfully, because there would then be
    // no error to compare on the next line.
    auto read = read_raw_export_request(payload);
    ASSERT_FALSE(read) << payload.dump();
    EXPECT_EQ(read.error(), text) << payload.dump();
  }
  // Both forms of the frame keys read alike; a trim of two numbers is seconds.
  auto frames = read_raw_export_request(with(video(h264), {{"trim", {{"start_frame", 10}, {"endFrame", 20}}}}));
  ASSERT_TRUE(frames) << frames.error();
  // Getting the pair by type also checks which form of trim was chosen, as the wrong alternative
  // throws. The extra parentheses keep the commas of the template arguments from splitting the
  // macro's arguments.
  EXPECT_EQ((std::get<std::pair<std::uint32_t, std::uint32_t>>(frames->trim)), std::pair(10u, 20u));
  auto seconds = read_raw_export_request(with(video(h264), {{"trim", json::array({1, 2.5})}}));
  ASSERT_TRUE(seconds) << seconds.error();
  // The whole number 1 in the payload is read as 1.0, so a list mixing integers and fractions
  // still counts as seconds.
  EXPECT_EQ((std::get<std::pair<double, double>>(seconds->trim)), std::pair(1.0, 2.5));
}

TEST(ExportRequest, ValuesTheQueueReceives) {
  run_admission_table({"clamps", "trims"});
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

// The label wins when it says something of its own, and a generic one falls back on the base.
// "Upscaled video" is joined to "Sunset", while "video" with base "vid" gives only "vid", because
// the label already contains the base. The reverse doesn't count: "upscaled" is still added to
// "Sunset upscaled".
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
      {"clip\u202e4pm.exe", "x", "clip_4pm.exe.mp4"},
      {"a\tb\u2066c", "x", "a_b_c.mp4"},
      // Containment by full Unicode lower-casing: U+0141 and U+0178 have small forms too.
      {"Upscaled video \u0141", "\u0142", "\u0142.mp4"},
      {"video \u0178", "\u00ff", "\u00ff.mp4"},
  };
  for (const auto& c : cases) {
    // The label is cleaned before naming, so the expected names show both steps. Cleaning turns
    // U+202E, which reverses the display of the text after it, into an underscore; otherwise a
    // name could appear to end in a different extension.
    r.label = clean_file_name_text(c.label);
    EXPECT_EQ(export_file_name(r, c.base), c.expected) << c.label;
  }
  r.label = std::string(200, 'a');
  EXPECT_EQ(clean_file_name_text(r.label).size(), 120u);
  // A long name still leaves room for " (999)" within 255 bytes, cut between characters.
  std::string accents;
  // Each round adds a two-byte and a three-byte character, so the cut at 400 bytes falls after 80
  // whole pairs and the input stays valid. The label skips cleaning and its 120 limit, which
  // leaves the shortening to export_file_name.
  for (int i = 0; i < 119; ++i) accents += "\xC3\xA9\xE2\x82\xAC";
  r.label = accents.substr(0, 400);
  auto fitted = export_file_name(r, "x");
  // The suffix " (999)" takes 6 bytes, so the name with its extension may use at most 249.
  EXPECT_LE(fitted.size() + 6, 255u);
  EXPECT_TRUE(utf8::is_valid(fitted));
  // The extension follows the container: the URL still ends in .mp4, yet the name ends in .gif.
  r.output.container = ExportContainer::gif;
  r.label = "";
  EXPECT_EQ(export_file_name(r, "tessaran-trim"), "tessaran-trim.gif");
}

TEST(ExportNaming, BaseNameAndSourceExtension) {
  ExportRequest r;
  // Sets the URL on the shared request before each call. The parse result is dereferenced
  // unchecked, so the URLs given here must be valid.
  auto base = [&](const char* url, std::optional<std::string> hint = std::nullopt) {
    r.url = *Url::parse(url);
    return export_base_name(r, hint);
  };
  EXPECT_EQ(base("https://m.tessaran.test/v/original.mp4"), "original");
  EXPECT_EQ(base("https://m.tessaran.test/"), "tessaran");
  EXPECT_EQ(base("https://m.tessaran.test/", std::string("Sunset")), "Sunset");
  // A filename in the query beats the one in the path, and its extension is dropped.
  EXPECT_EQ(base("https://m.tessaran.test/v/original.mp4?filename=Holiday.mov"), "Holiday");
  EXPECT_EQ(base("https://m.tessaran.test/v/original.mp4", std::string("Sea")), "Sea");
  auto extension = [](const char* url) { return source_file_extension(*Url::parse(url)); };
  EXPECT_EQ(extension("https://m.tessaran.test/export/clip.WebM"), "webm");
  // An extension that is too long gives "bin", as does a name without a dot, but a trailing dot
  // gives an empty string.
  EXPECT_EQ(extension("https://m.tessaran.test/export/clip.longext"), "bin");
  EXPECT_EQ(extension("https://m.tessaran.test/export/clip"), "bin");
  EXPECT_EQ(extension("https://m.tessaran.test/export/clip."), "");
  EXPECT_EQ(disposition_file_stem(std::string(R"(attachment; filename="Sunset clip.mp4")")), "Sunset clip");
  EXPECT_FALSE(disposition_file_stem(std::string("attachment")));
  // Parameters, not text: no filename= inside another name or another parameter's value.
  EXPECT_EQ(disposition_file_stem(std::string(R"(attachment; xfilename="evil.sh"; filename="Sea.mp4")")), "Sea");
  // The semicolon inside the quotes doesn't end the title, so the filename text there belongs to
  // its value. The real parameter follows, unquoted.
  EXPECT_EQ(disposition_file_stem(std::string(R"(attachment; title="x; filename=evil.sh"; filename=Sea.mp4)")), "Sea");
  EXPECT_FALSE(disposition_file_stem(std::string("attachment; xfilename=evil.sh")));
  // The escapes decode to U+202E, which becomes an underscore as in a label. Only the last
  // extension goes, so ".exe" stays in the base.
  EXPECT_EQ(base("https://m.tessaran.test/v/original.mp4?filename=clip%E2%80%AE4pm.exe.mov"), "clip_4pm.exe");
  EXPECT_EQ(base("https://m.tessaran.test/v/.profile.mp4"), "profile");
  EXPECT_TRUE(is_generic_media_name("Upscaled video"));
  EXPECT_FALSE(is_generic_media_name("Upscaled sunset"));
  // A name without any words isn't generic, so having no word that tells against it is not enough.
  EXPECT_FALSE(is_generic_media_name("--"));
}

}  // namespace
}  // namespace tessaran::video

namespace tessaran::video {
namespace {

// These cases pass through the whole admission like the other tables, so what a reader makes of a
// value shows up as a rejection code or in the admitted fields.
TEST(ExportRequest, TheRecordReaders) { run_admission_table({"readers"}); }

}  // namespace
}  // namespace tessaran::video
