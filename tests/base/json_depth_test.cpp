#include <gtest/gtest.h>

#include <string>

#include "base/json_depth.h"
#include "base/strict_json.h"

namespace tessaran::json_depth {
namespace {

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonDepthTest, TextDepthCountsContainersOutsideStrings) {
  struct Case {
    std::string text;
    bool too_deep;
  };
  const Case cases[] = {
      {nested(256), false},
      {nested(257), true},
      {"{\"a\":" + nested(255) + "}", false},
      {"{\"a\":" + nested(256) + "}", true},
      // Brackets inside strings, also after escaped quotes and backslashes, do not count.
      {"[\"" + std::string(1000, '[') + "\"]", false},
      {"[\"\\\"" + std::string(1000, '{') + "\"]", false},
      {"[\"\\\\\"," + nested(256) + "]", true},
      // Siblings do not add up.
      {"[" + nested(255) + "," + nested(255) + "]", false},
      {"", false},
      {"]]]]" + nested(256), false},
  };
  for (const auto& c : cases) EXPECT_EQ(text_too_deep(c.text), c.too_deep) << c.text.substr(0, 40);
  EXPECT_TRUE(text_too_deep(nested(3), 2));
}

TEST(JsonDepthTest, ParsedValuesAreMeasuredAndRefusedWithoutRecursion) {
  // nlohmann parses and destroys without recursion; this value is far too deep to walk by it.
  const auto deep = nlohmann::json::parse(nested(200'000));
  EXPECT_TRUE(value_too_deep(deep));
  EXPECT_FALSE(value_too_deep(nlohmann::json::parse(nested(256))));
  EXPECT_FALSE(value_too_deep(nlohmann::json(5)));

  EXPECT_TRUE(parse_bounded(nested(257)).is_discarded());
  EXPECT_TRUE(parse_bounded("{oops").is_discarded());
  EXPECT_EQ(parse_bounded(R"({"a":[1]})"), (nlohmann::json{{"a", {1}}}));

  // The record reader refuses the deep value instead of walking it.
  auto reader = strict_json::Reader::from_value(deep);
  auto next = reader.peek();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, strict_json::ErrorKind::RecursionLimit);
  EXPECT_EQ(next.error().to_string(), "recursion limit exceeded");
  auto ordered = strict_json::Reader::from_value(nlohmann::ordered_json::parse(nested(300)));
  EXPECT_FALSE(ordered.skip_value());
}

}  // namespace
}  // namespace tessaran::json_depth
