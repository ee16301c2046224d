// The token tests of blank-tab report fields, and the pending settings pane.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "feedback/field_checks.h"

namespace tessaran::feedback {
namespace {

using Opt = std::optional<std::string_view>;

// Fixed texts go through the character, visibility and length checks, and the yes or no answers
// are compared. The checks point in two directions: has_invalid_token_char and
// is_unknown_visibility answer true for a bad value, the others for a good one. No state is shared
// between the tests.
TEST(BlankTabFieldChecks, TokenCharacters) {
  EXPECT_FALSE(has_invalid_token_char("", false));
  EXPECT_FALSE(has_invalid_token_char("Az09-_", false));
  EXPECT_TRUE(has_invalid_token_char("1.2", false));
  EXPECT_FALSE(has_invalid_token_char("1.2", true));
  for (std::string_view bad : {"a+b", "a b", "a/b", "caf\xc3\xa9", "\t"}) {
    EXPECT_TRUE(has_invalid_token_char(bad, true)) << bad;
  }
}

TEST(BlankTabFieldChecks, Visibility) {
  EXPECT_FALSE(is_unknown_visibility(std::nullopt));
  EXPECT_FALSE(is_unknown_visibility(Opt("hidden")));
  EXPECT_FALSE(is_unknown_visibility(Opt("visible")));
  // The match is exact: other letter case and stray spaces are unknown. An absent value is
  // accepted above, but an empty one is not.
  for (std::string_view other : {"Hidden", "VISIBLE", " visible", "hidden ", "prerender", ""}) {
    EXPECT_TRUE(is_unknown_visibility(other)) << other;
  }
}

TEST(BlankTabFieldChecks, DesktopVersionAndEntryAssetHash) {
  struct Case {
    Opt text;
    bool dotted;
    bool plain;
  };
  // These texts sit on and just past the limits, 40 for the dotted form and 20 for the plain one,
  // so 21 letters pass the first and fail the second. The cases hold views, so the strings must
  // outlive them.
  const std::string forty(40, '1');
  const std::string forty_one(41, '1');
  const std::string twenty(20, 'a');
  const std::string twenty_one(21, 'a');
  for (const Case& c : {Case{std::nullopt, true, true}, Case{"1.5.0-beta_2", true, false}, Case{forty, true, false},
                        Case{forty_one, false, false}, Case{twenty, true, true}, Case{twenty_one, true, false},
                        Case{"", false, false}, Case{"1.5+2", false, false}, Case{"1 5", false, false},
                        Case{"a/b", false, false}, Case{"ab.c", true, false}, Case{"\xc3\xa9", false, false}}) {
    EXPECT_EQ(is_bounded_dotted_token(c.text), c.dotted) << c.text.value_or("<absent>");
    EXPECT_EQ(is_bounded_token(c.text), c.plain) << c.text.value_or("<absent>");
  }
}

// The given length is itself allowed, so 64 characters pass and 65 do not. Empty text and dots are
// refused.
TEST(BlankTabFieldChecks, ReasonAndRouteKind) {
  EXPECT_TRUE(is_required_token(std::string(64, 'r'), 64));
  EXPECT_FALSE(is_required_token(std::string(65, 'r'), 64));
  EXPECT_TRUE(is_required_token(std::string(40, 'k'), 40));
  EXPECT_FALSE(is_required_token(std::string(41, 'k'), 40));
  for (std::string_view bad : {"", "a.b", "a/b", "\xc3\xa9"}) {
    EXPECT_FALSE(is_required_token(bad, 64)) << bad;
  }
}

}  // namespace
}  // namespace tessaran::feedback
