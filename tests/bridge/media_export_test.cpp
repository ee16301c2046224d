// Export requests from pages: each check in order, and the values the queue receives.

#include <gtest/gtest.h>

#include "bridge/media_export.h"

namespace tessaran::bridge {
namespace {

using json = nlohmann::ordered_json;

// Builds a payload that is valid apart from what the caller puts in. The keys container and audio
// from extra go under output, and other keys go to the top level, where they can replace the
// default id and url.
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

// Flattens the variant to one string so that a table can compare it: the rejection's text, or
// accepted when get_if finds no rejection.
std::string outcome(const json& payload) {
  auto checked = validate_export_request(payload);
  if (auto* code = std::get_if<ExportRejection>(&checked)) return std::string(export_rejection_text(*code));
  return "accepted";
}

TEST(ExportRequest, ChecksInOrder) {
  struct Case {
    const char* what;
    json payload;
    const char* expected;
  };
  // An unknown codec is a malformed payload, while known values that do not fit together give
  // unsupported_combination. In the short trim, the start of -3 is raised to 0 before the length
  // is measured, so 3.04 seconds shrink to 0.04 and are refused. Equal start and end frames are
  // accepted, so frame ranges include their last frame.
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
    auto checked = validate_export_request(payload);
    // A non-fatal check, since a lambda that returns a value cannot use ASSERT. On a rejection the
    // caller gets a default request and its own expectations fail too, instead of std::get
    // throwing.
    EXPECT_TRUE(std::holds_alternative<ValidatedExportRequest>(checked)) << payload.dump();
    return std::holds_alternative<ValidatedExportRequest>(checked) ? std::get<ValidatedExportRequest>(checked)
                                                                   : ValidatedExportRequest{};
  };
  auto hevc = accepted(request({{"codec", "hevc"}}, {{"trim", {{"start", 0}, {"end", 7200}}}}));
  EXPECT_EQ(hevc.bit_depth, 10);
  // The trim of 7200 seconds is cut to one hour: 3600 s times 1,000,000 is 3,600,000,000
  // microseconds.
  EXPECT_EQ(std::get<ExportTrimSeconds>(hevc.trim).duration_micros, 3600000000u);
  // The payload names no rate, audio codec or bit depth, so these are the defaults filled in for
  // hevc in an mp4.
  EXPECT_EQ(hevc.rate_mode, "bitrate");
  EXPECT_EQ(hevc.rate_value, 24000u);
  EXPECT_EQ(hevc.audio_codec, "aac");
  EXPECT_TRUE(hevc.faststart);

  auto low = accepted(request({{"codec", "h264"},
                               {"rate", {{"mode", "bitrate"}, {"kbps", 50}}},
                               {"scale", {{"width", 7}, {"height", 1}}},
                               {"fps", 0}}));
  // Values below the range are raised instead of refused: 50 kbps becomes 200 and 0 fps becomes 1.
  // Scale sizes come out even, so width 7 goes down to 6 and height 1 up to 2.
  EXPECT_EQ(low.rate_value, 200u);
  EXPECT_EQ(low.scale_width, 6u);
  EXPECT_EQ(low.scale_height, 2u);
  EXPECT_EQ(low.fps, 1u);
  auto high = accepted(request({{"codec", "h264"},
                                {"rate", {{"mode", "bitrate"}, {"kbps", 1000000}}},
                                {"scale", {{"width", 9000}}},
                                {"fps", 240}}));
  EXPECT_EQ(high.rate_value, 800000u);
  EXPECT_EQ(high.scale_width, 7680u);
  // A height that was not given stays unset; clamping the width from 9000 to 7680 does not invent
  // one.
  EXPECT_FALSE(high.scale_height);
  EXPECT_EQ(high.fps, 120u);
  auto quality = accepted(request({{"codec", "h264"}, {"rate", {{"mode", "quality"}, {"value", 250}}}}));
  EXPECT_EQ(quality.rate_value, 100u);
  auto labelled = accepted(request({{"codec", "h264"}}, {{"label", " ..my:clip?/final__ "}}));
  // Dots, colon, question mark, slash, underscores and outer spaces all disappear, and the
  // remaining pieces are joined without a separator.
  EXPECT_EQ(labelled.label, "myclipfinal");

  EXPECT_TRUE(is_valid_request_id("abcd-1234"));
  EXPECT_FALSE(is_valid_request_id("abc_1234"));
  EXPECT_FALSE(web_event_request_id(json{{"id", "abc"}}));
}

}  // namespace
}  // namespace tessaran::bridge
