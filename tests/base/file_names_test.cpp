/*
 * Two tables of inputs and expected results pin down the two functions: one cleans a name that
 * came from outside the program, the other picks one parameter out of a header value.
 */
#include "base/file_names.h"

#include <gtest/gtest.h>

namespace tessaran::file_names {
namespace {

TEST(OutsideFileNames, OneCleaningRule) {
  // Leading dots and spaces go together, so "..." leaves an empty string that a caller must be
  // ready for. A separator, control character or bidirectional mark becomes one underscore each,
  // while a byte that is not valid UTF-8 becomes U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {"clip.mp4", "clip.mp4"},
      {".bash_profile", "bash_profile"},
      {" . .hidden", "hidden"},
      {"...", ""},
      {"a\tb\nc\x7f"
       "d",
       "a_b_c_d"},
      {"clip\u202e4pm.exe.mp4", "clip_4pm.exe.mp4"},
      {"\u2066x\u2069\u200e\u200f\u061c", "_x____"},
      {"a/b\\c", "a_b_c"},
      {"caf\xC3\xA9 r\xC3\xA9sum\xC3\xA9.pdf", "caf\xC3\xA9 r\xC3\xA9sum\xC3\xA9.pdf"},
      {"\xC2\x85"
       "x",
       "_x"},  // U+0085, a C1 control
      {"bad\xFF.mp4", "bad\xEF\xBF\xBD.mp4"},
  };
  for (const auto& [name, clean] : cases) EXPECT_EQ(clean_outside_file_name(name), clean) << name;
}

TEST(OutsideFileNames, ContentDispositionParameters) {
  // An absent parameter is nullopt, but "filename=" with nothing after it is an empty string. Text
  // inside another parameter's quotes is never searched.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"attachment; filename=clip.mp4", "clip.mp4"},
      {"attachment; filename=\"clip.mp4\"; size=3", "clip.mp4"},
      {"attachment;filename = clip.mp4 ;size=3", "clip.mp4"},
      {"attachment; FILENAME=clip.mp4", "clip.mp4"},
      {"attachment; xfilename=evil.sh", std::nullopt},
      {"attachment; xfilename=evil.sh; filename=clip.mp4", "clip.mp4"},
      {"attachment; title=\"x; filename=evil.sh\"", std::nullopt},
      {"attachment; title=\"a\\\"; filename=evil.sh\"; filename=ok.mp4", "ok.mp4"},
      {"attachment; filename=\"a;b \\\"c\\\".mp4\"", "a;b \"c\".mp4"},
      {"attachment; filename*=UTF-8''clip.mp4", std::nullopt},
      {"filename=clip.mp4", "clip.mp4"},
      {"inline", std::nullopt},
      {"attachment; filename=", ""},
      {"attachment; filename=\"unterminated", "unterminated"},
  };
  for (const auto& [header, value] : cases)
    EXPECT_EQ(content_disposition_parameter(header, "filename"), value) << header;
}

}  // namespace
}  // namespace tessaran::file_names
