// Copy-video requests: file names, the checks and their codes.

#include <gtest/gtest.h>

#include "bridge/policy.h"
#include "video/copy_video_request.h"

namespace tessaran::video {
namespace {

// The name is what follows the last slash or backslash. A video extension is cut off and the one
// for the MIME type added, with mp4 for an unknown type. Parameters after the semicolon are
// ignored. Reserved device names get an underscore in front, and a name with nothing left becomes
// video.
TEST(CopyVideo, FileNames) {
  struct Case {
    const char* filename;
    const char* mime;
    const char* expected;
  };
  const Case cases[] = {
      {"clip.MOV", "video/mp4", "clip.mov"},
      {"con.txt", "video/webm; codecs=vp9", "con.txt.webm"},
      {"nul", "video/mp4", "_nul.mp4"},
      {"COM3.mp4", "video/mp4", "_COM3.mp4"},
      {"COM0.mp4", "video/mp4", "COM0.mp4"},
      {"folder/clip?.mkv", "video/mp4", "clip_.mkv"},
      {"a\\b\\c.avi", "video/mp4", "c.avi"},
      {".mp4", "video/quicktime", "mp4.mov"},
      {"  ...  ", "video/x-matroska", "video.mkv"},
      {"tab\there", "video/unknown", "tab_here.mp4"},
      {"movie..mp4", "video/mp4", "movie.mp4"},
      {"take. .mov", "video/mp4", "take.mov"},
      // White space in the Unicode sense: no-break and ideographic spaces are trimmed too.
      {"\u00A0clip\u3000.mov", "video/mp4", "clip.mov"},
      {"\u2003\u00A0", "video/webm", "video.webm"},
  };
  for (const auto& c : cases) EXPECT_EQ(copy_video_file_name(c.filename, c.mime), c.expected) << c.filename;
  // The limit of 120 characters applies to the name before the extension: 200 letters are cut to
  // 120, then .mp4 is added.
  EXPECT_EQ(copy_video_file_name(std::string(200, 'x') + ".mp4", "video/mp4"), std::string(120, 'x') + ".mp4");
  // The cut can end on a dot: no "..mp4".
  EXPECT_EQ(copy_video_file_name(std::string(119, 'x') + "." + std::string(80, 'y') + ".mp4", "video/mp4"),
            std::string(119, 'x') + ".mp4");
}

TEST(CopyVideo, RequestChecksAndCodes) {
  using json = nlohmann::ordered_json;
  EXPECT_EQ(copy_video_request_id(json{{"id", "copy_1-a"}}), "copy_1-a");
  // An id must be present, at most 64 characters long and free of spaces. A payload that is not an
  // object gives no id instead of an exception.
  EXPECT_FALSE(copy_video_request_id(json{{"id", ""}}));
  EXPECT_FALSE(copy_video_request_id(json{{"id", std::string(65, 'a')}}));
  EXPECT_FALSE(copy_video_request_id(json{{"id", "a b"}}));
  EXPECT_FALSE(copy_video_request_id(json::array()));

  // The mixed case is deliberate input: the type matches regardless of case, and the file name
  // ends in a lower-case mp4.
  const json good = {
      {"url", "https://media.drovane.com/v/clip.mp4?download=1"}, {"filename", "Clip.MP4"}, {"mimeType", "Video/MP4"}};
  auto read = read_copy_video_request("id1", good, bridge::is_allowed_video_source_url);
  ASSERT_TRUE(std::holds_alternative<CopyVideoRequest>(read));
  EXPECT_EQ(std::get<CopyVideoRequest>(read).file_name, "Clip.mp4");
  auto code_of = [&](json payload) {
    auto result = read_copy_video_request("id1", payload, bridge::is_allowed_video_source_url);
    return std::holds_alternative<CopyVideoCode>(result)
               ? std::string(copy_video_code_text(std::get<CopyVideoCode>(result)))
               : std::string("accepted");
  };
  // Changes one field of the accepted request, so the code that comes back can be put down to that
  // field alone.
  auto with = [&](const char* key, json value) {
    json copy = good;
    copy[key] = std::move(value);
    return copy;
  };
  EXPECT_EQ(code_of(with("mimeType", "image/png")), "unsupported");
  EXPECT_EQ(code_of(with("filename", "   ")), "unsupported");
  // Blank in the Unicode sense; the type is judged as sent, before any trim.
  EXPECT_EQ(code_of(with("filename", "\u00A0\u3000")), "unsupported");
  EXPECT_EQ(code_of(with("url", "\u2028")), "unsupported");
  EXPECT_EQ(code_of(with("mimeType", " video/mp4")), "unsupported");
  EXPECT_EQ(code_of(with("filename", std::string(256, 'a'))), "unsupported");
  EXPECT_EQ(code_of(with("url", 5)), "unsupported");
  // The host is the accepted one and just the download=1 query is gone, so host_not_allowed covers
  // the whole source policy, not the host alone. Text that does not parse as a URL gets the same
  // code.
  EXPECT_EQ(code_of(with("url", "https://media.drovane.com/v/clip.mp4")), "host_not_allowed");
  EXPECT_EQ(code_of(with("url", "https://example.com/clip.zip")), "host_not_allowed");
  EXPECT_EQ(code_of(with("url", "not a url")), "host_not_allowed");
}

}  // namespace
}  // namespace tessaran::video
