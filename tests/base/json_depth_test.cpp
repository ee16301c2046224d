/*
 * Checks the limit on how deeply JSON may be nested, at three points: in raw text before parsing,
 * in values already parsed, and in the parse functions that combine the limit with nlohmann's
 * parser. The limit exists because code that walks a value by recursion can run out of stack on
 * deep input. The last test runs a script over source trees to see that program code uses the
 * bounded parse and no other.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/json_depth.h"
#include "base/strict_json.h"
#include "temp_home.h"

namespace tessaran::json_depth {
namespace {

// Gives bare arrays inside each other, so nested(3) is "[[[]]]" and the argument equals the depth.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonDepthTest, TextDepthCountsContainersOutsideStrings) {
  struct Case {
    std::string text;
    bool too_deep;
  };
  // The limit is inclusive: 256 levels pass and 257 do not, and an object counts as one level like
  // an array. In the case with an escaped backslash the string really ends, so the outer array and
  // the 256 after it make 257. Closing brackets with nothing open must not disturb the count that
  // follows.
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
  // An explicit limit replaces the default: three levels are too many for a limit of 2.
  EXPECT_TRUE(text_too_deep(nested(3), 2));
}

TEST(JsonDepthTest, ParsedValuesAreMeasuredAndRefusedWithoutRecursion) {
  // nlohmann parses and destroys without recursion; this value is far too deep to walk by it.
  const auto deep = nlohmann::json::parse(nested(200'000));
  EXPECT_TRUE(value_too_deep(deep));
  EXPECT_FALSE(value_too_deep(nlohmann::json::parse(nested(256))));
  // A scalar contains no containers, so it passes whatever its value.
  EXPECT_FALSE(value_too_deep(nlohmann::json(5)));

  // Too deep and malformed both come back as a discarded value, so this form cannot tell a caller
  // which it was; parse_bounded_or_error can.
  EXPECT_TRUE(parse_bounded(nested(257)).is_discarded());
  EXPECT_TRUE(parse_bounded("{oops").is_discarded());
  EXPECT_EQ(parse_bounded(R"({"a":[1]})"), (nlohmann::json{{"a", {1}}}));

  // The record reader refuses the deep value instead of walking it.
  auto reader = strict_json::Reader::from_value(deep);
  // Building the reader from the deep value raises no error; the first look at it does.
  auto next = reader.peek();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, strict_json::ErrorKind::RecursionLimit);
  EXPECT_EQ(next.error().to_string(), "recursion limit exceeded");
  auto ordered = strict_json::Reader::from_value(nlohmann::ordered_json::parse(nested(300)));
  EXPECT_FALSE(ordered.skip_value());
}

TEST(JsonDepthTest, TheBoundedParseGivesEitherKindAndItsReason) {
  const auto ordered = parse_bounded<nlohmann::ordered_json>(R"({"b":1,"a":2})");
  // ordered_json keeps the order of the text, while the plain type sorts its keys and would give
  // "a" first.
  EXPECT_EQ(ordered.begin().key(), "b");
  EXPECT_TRUE(parse_bounded<nlohmann::ordered_json>(nested(257)).is_discarded());

  auto good = parse_bounded_or_error(R"([1,{"x":null}])");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(*good, (nlohmann::json{1, {{"x", nullptr}}}));
  // 257 is the first depth past the limit. The far larger ones must end in the same plain error
  // and not in an exhausted stack.
  for (std::size_t levels : {257u, 50'000u, 1'000'000u}) {
    auto deep = parse_bounded_or_error<nlohmann::ordered_json>(nested(levels));
    ASSERT_FALSE(deep) << levels;
    EXPECT_EQ(deep.error(), "recursion limit exceeded");
  }
  auto broken = parse_bounded_or_error("{\"a\":");
  ASSERT_FALSE(broken);
  // Only the start is compared, which is nlohmann's identifier for a syntax error; the rest is the
  // library's own wording.
  EXPECT_TRUE(broken.error().starts_with("[json.exception.parse_error.101]")) << broken.error();
}

int run_json_check(const std::filesystem::path& root) {
  const std::string command =
      std::string("bash '") + TESSARAN_SOURCE_DIR + "/scripts/check-json' '" + root.string() + "' >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  // A script ended by a signal gives -1, which matches neither expected status, so it cannot pass
  // for a verdict.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The CI check that keeps the bounded parse the only one in the program.
TEST(JsonParseCheck, RefusesEveryOtherParseOfTextInTheProgram) {
  // The program's own source tree must pass, so a forbidden parse added anywhere the script looks
  // fails this test.
  EXPECT_EQ(run_json_check(TESSARAN_SOURCE_DIR), 0);
  struct Case {
    const char* line;
    int status;
  };
  // Status 1 means refused. The accepted lines show the limits of the search: other types' parse
  // functions and mentions in comments pass, yet a permitted call does not excuse a forbidden one
  // on the same line.
  const Case cases[] = {
      {"auto v = nlohmann::json::parse(body, nullptr, false);", 1},
      {"auto v = nlohmann::ordered_json::parse(body);", 1},
      {"auto v = framework::Json::parse (text);", 1},
      {"auto v = Parsed::parse(text);", 1},  // an alias of the JSON type
      {"auto v = nlohmann::json::from_cbor(bytes);", 1},
      {"auto v = \"[1]\"_json;", 1},
      {"auto u = Url::parse(text); auto v = Json::parse(text);", 1},
      {"auto v = json_depth::parse_bounded<Json>(text);", 0},
      {"auto u = Url::parse(text); auto p = UrlPattern::parse(text);", 0},
      {"// Json::parse would overflow later copies.", 0},
  };
  for (const auto& c : cases) {
    tessaran::testing::TempDir root;
    std::filesystem::create_directories(root.path() / "src" / "feature");
    // Each case gets a small tree of its own with one source file. The temporary stream closes at
    // the end of the statement, so the file is complete before the script reads it.
    std::ofstream(root.path() / "src" / "feature" / "reader.cpp") << "void f() {\n  " << c.line << "\n}\n";
    EXPECT_EQ(run_json_check(root.path()), c.status) << c.line;
  }
}

}  // namespace
}  // namespace tessaran::json_depth
