// The one escaper, in each of its readers' spellings.

#include "base/text_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaran {
namespace {

TEST(TextEscape, EachStyleSpellsWhatItEscapes) {
  using namespace std::string_literals;
  struct Case {
    // A std::string keeps the NUL inside "x\0y"s, where a const char* would end at it.
    std::string text;
    // Json leaves DEL (0x7f) raw, while the other two styles escape it.
    std::string json;
    std::string debug;
    std::string controls;
  };
  const Case cases[] = {
      {"plain é ✓", "plain é ✓", "plain é ✓", "plain é ✓"},
      {"a\"b\\c", "a\\\"b\\\\c", "a\\\"b\\\\c", "a\"b\\c"},
      {"l1\nl2\r\t", "l1\\nl2\\r\\t", "l1\\nl2\\r\\t", "l1\\nl2\\r\\t"},
      {"\b\f", "\\b\\f", "\\u{8}\\u{c}", "\\u{0008}\\u{000c}"},
      {"x\0y"s, "x\\u0000y", "x\\0y", "x\\u{0000}y"},
      {"\x01\x1f\x7f", "\\u0001\\u001f\x7f", "\\u{1}\\u{1f}\\u{7f}", "\\u{0001}\\u{001f}\\u{007f}"},
      // Invalid UTF-8 passes as it is.
      {"\xff\xc3", "\xff\xc3", "\xff\xc3", "\xff\xc3"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escaped(c.text, EscapeStyle::Json), c.json) << c.text;
    EXPECT_EQ(escaped(c.text, EscapeStyle::Debug), c.debug) << c.text;
    EXPECT_EQ(escaped(c.text, EscapeStyle::Controls), c.controls) << c.text;
  }
  EXPECT_EQ(quoted("a\"\n", EscapeStyle::Debug), "\"a\\\"\\n\"");
  // The bracket already in the string shows that append_escaped adds to its target and keeps what
  // was there.
  std::string out = "[";
  append_escaped(out, "\"", EscapeStyle::Json);
  EXPECT_EQ(out, "[\\\"");
}

}  // namespace
}  // namespace tessaran
