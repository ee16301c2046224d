/*
 * Feeds byte strings with known answers to the UTF-8 helpers for validation, truncation, white
 * space and lowercasing. The tests share no state and can run in any order. Most non-ASCII input
 * is spelled as hex escapes, so byte counts can be read off the literals. Ill-formed input sits
 * beside well-formed input to pin what happens to bytes that do not decode.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace tessaran::utf8 {
namespace {

TEST(Utf8, Validation) {
  struct Case {
    std::string text;
    bool valid;
    // Bytes before the first ill-formed sequence. For valid text this is the whole size: caf is 3,
    // the accented letter 2, the space 1 and the emoji 4, which gives 10.
    std::size_t prefix;
  };
  const Case cases[] = {
      {"plain", true, 5},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", true, 10},
      {"a\xC0\xAF", false, 1},          // overlong "/"
      {"a\xED\xA0\x80", false, 1},      // surrogate
      {"a\xF4\x90\x80\x80", false, 1},  // above U+10FFFF
      {"ab\xE2\x82", false, 2},         // cut short
      {"\x80", false, 0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(is_valid(row.text), row.valid);
    EXPECT_EQ(valid_prefix_length(row.text), row.prefix);
  }
  // The incomplete pair E2 82 becomes one U+FFFD rather than two, and the b after it survives. The
  // literal is split because a hex escape swallows the hex digits that follow, so b would join
  // \x82.
  EXPECT_EQ(to_valid_lossy("a\xE2\x82"
                           "b\xFF"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST(Utf8, TruncationNeverSplitsACharacter) {
  // Byte offsets: h at 0, the accented letter at 1 and 2, the space at 6, the emoji at 7 to 10 and
  // the exclamation mark at 11.
  const std::string text = "h\xC3\xA9llo \xF0\x9F\x98\x80!";  // héllo 😀!
  EXPECT_EQ(count_scalars(text), 8u);
  EXPECT_EQ(truncate_to_scalars(text, 2), "h\xC3\xA9");
  EXPECT_EQ(truncate_to_scalars(text, 7), "h\xC3\xA9llo \xF0\x9F\x98\x80");
  EXPECT_EQ(truncate_to_scalars(text, 100), text);
  EXPECT_EQ(truncate_to_scalars(text, 0), "");
  EXPECT_EQ(truncate_to_bytes(text, 2), "h");
  EXPECT_EQ(truncate_to_bytes(text, 3), "h\xC3\xA9");
  // Byte 9 lies inside the emoji, so the cut moves back to offset 7; a limit of 11 ends exactly
  // after it.
  EXPECT_EQ(truncate_to_bytes(text, 9), "h\xC3\xA9llo ");
  EXPECT_EQ(truncate_to_bytes(text, 11), "h\xC3\xA9llo \xF0\x9F\x98\x80");
  EXPECT_TRUE(is_char_boundary(text, 1));
  EXPECT_FALSE(is_char_boundary(text, 2));
  // Stray continuation bytes are not backed over without end: the cut keeps what fits.
  const std::string stray = "t" + std::string(300, '\x8F');
  EXPECT_EQ(truncate_to_bytes(stray, 255).size(), 255u);
  EXPECT_EQ(truncate_to_bytes(std::string(300, '\x95'), 10).size(), 10u);
}

TEST(Utf8, WhiteSpaceIsExactlyTheUnicodeSet) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  const char32_t not_white[] = {0x08, 0x0E, 0x1C, 0x1F, 0x180E, 0x200B, 0x200D, 0x2060, 0xFEFF, 'a'};
  for (char32_t c : not_white) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Utf8, SplitAndTrimByWhiteSpace) {
  // U+3000 and U+00A0 separate words like a space; U+200B does not.
  const std::string text =
      " \t one\xE3\x80\x80two\n\xC2\xA0 three\xE2\x80\x8B"
      "four  ";
  const auto words = split_white_space(text);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "one");
  EXPECT_EQ(words[1], "two");
  EXPECT_EQ(words[2],
            "three\xE2\x80\x8B"
            "four");
  EXPECT_TRUE(split_white_space(" \n\xE2\x80\xA8 ").empty());
  EXPECT_EQ(trim_white_space("\xC2\x85 x y\xE3\x80\x80"), "x y");
  EXPECT_EQ(trim_white_space_start("  x "), "x ");
  EXPECT_EQ(trim_white_space_end("  x "), "  x");
}

TEST(Utf8, FullLowercaseCoversEveryScript) {
  // U+0130 lowercases to two scalars, i and U+0307, so a result can hold more characters than its
  // input.
  EXPECT_EQ(to_lowercase("\u0141\u0178\u017D \u0130 \u03A3\u0391 \u0416 ABC"),
            "\u0142\u00ff\u017E i\u0307 \u03c3\u03b1 \u0436 abc");
  EXPECT_EQ(to_lowercase(""), "");
  EXPECT_EQ(to_lowercase("a\xFF"
                         "b"),
            "a\uFFFD"
            "b");
}

TEST(Utf8, AsciiLowercaseLeavesOtherLettersAlone) {
  EXPECT_EQ(to_ascii_lowercase("ABC \xC3\x89t\xC3\xA9 Z"), "abc \xC3\x89t\xC3\xA9 z");
  EXPECT_TRUE(equals_ignore_ascii_case("C:\\Sync", "c:\\sync"));
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));
}

}  // namespace
}  // namespace tessaran::utf8
