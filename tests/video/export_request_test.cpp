// Export requests from pages: each check in order, and the values the queue receives.

#include <algorithm>
#include <string_view>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "bridge/policy.h"
#include "export_request_cases.h"
#include "video/export_naming.h"
#include "video/export_request.h"

namespace tessaran::video {
namespace {

using json = nlohmann::ordered_json;

using testing::export_request_cases;

// Runs the shared table's cases of `tables` against the admission itself: the code,
// whether the payload names a job to fail, or the fields of the admitted request.
void run_admission_table(std::initializer_list<std::string_view> tables) {
  int ran = 0;
  for (const auto& c : export_request_cases()) {
    if (std::find(tables.begin(), tables.end(), c.table) == tables.end()) continue;
    ++ran;
    auto checked = accept_export_request(c.payload, bridge::is_allowed_video_source_url);
    if (const auto* code = std::get_if<ExportRejection>(&checked)) {
      EXPECT_EQ(export_rejection_text(*code), c.outcome.code) << c.table << ": " << c.what;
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
    const VideoCodec codec = name == "h264"     ? VideoCodec::h264
                             : name == "hevc"   ? VideoCodec::hevc
                             : name == "prores" ? VideoCodec::prores
                             : name == "vp9"    ? VideoCodec::vp9
                             : name == "gif"    ? VideoCodec::gif
                                                : VideoCodec::copy;
    for (std::uint32_t depth : {0u, 1u, 8u, 10u, 12u, 16u}) {
      const bool expected = std::find(allowed.begin(), allowed.end(), depth) != allowed.end();
      EXPECT_EQ(codec_allows_bit_depth(codec, depth), expected) << name << " " << depth;
    }
  }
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
  // Parameters, not text: no filename= inside another name or another parameter's value.
  EXPECT_EQ(disposition_file_stem(std::string(R"(attachment; xfilename="evil.sh"; filename="Sea.mp4")")), "Sea");
  EXPECT_EQ(disposition_file_stem(std::string(R"(attachment; title="x; filename=evil.sh"; filename=Sea.mp4)")), "Sea");
  EXPECT_FALSE(disposition_file_stem(std::string("attachment; xfilename=evil.sh")));
  EXPECT_EQ(base("https://m.tessaran.test/v/original.mp4?filename=clip%E2%80%AE4pm.exe.mov"), "clip_4pm.exe");
  EXPECT_EQ(base("https://m.tessaran.test/v/.profile.mp4"), "profile");
  EXPECT_TRUE(is_generic_media_name("Upscaled video"));
  EXPECT_FALSE(is_generic_media_name("Upscaled sunset"));
  EXPECT_FALSE(is_generic_media_name("--"));
}

}  // namespace
}  // namespace tessaran::video

namespace tessaran::video {
namespace {

TEST(ExportRequest, TheRecordReaders) { run_admission_table({"readers"}); }

}  // namespace
}  // namespace tessaran::video
