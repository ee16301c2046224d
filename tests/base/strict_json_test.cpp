#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/strict_json.h"

namespace tessaran::strict_json {
namespace {

// A two-level record in the shape the catalog and settings readers use.
struct Inner {
  std::optional<std::string> quit;
  std::optional<std::string> about;
};
struct Outer {
  std::optional<Inner> app;
  std::optional<std::uint32_t> version;
};

const Shape kInner{"struct Inner", {{"quit"}, {"about"}}};
const Shape kOuter{"struct Outer", {{"app"}, {"version", "", false}}};

Status read_inner(Reader& reader, Inner& out) {
  return read_struct(reader, kInner, [&](std::size_t field) -> Status {
    return assign(field == 0 ? out.quit : out.about, reader.read_string());
  });
}

Expected<Outer> read_outer(Reader& reader) {
  Outer outer;
  auto ok = read_struct(reader, kOuter, [&](std::size_t field) -> Status {
    if (field == 1) return assign(outer.version, reader.read_u32());
    Inner inner;
    if (auto read = read_inner(reader, inner); !read) return read;
    outer.app = std::move(inner);
    return {};
  });
  if (ok) ok = reader.finish();
  if (!ok) return tl::unexpected(ok.error());
  return outer;
}

std::string error_of(std::string_view text) {
  Reader reader = Reader::from_text(text);
  auto result = read_outer(reader);
  if (result) return "ok";
  return result.error().to_string();
}

TEST(StrictJson, ReadsObjectAndArrayFormsAlike) {
  for (std::string_view text : {R"({"version": 3, "app": {"about": "A", "quit": "Q"}})", R"([["Q", "A"], 3])",
                                R"({"app": ["Q", "A"], "version": 3})"}) {
    SCOPED_TRACE(text);
    Reader reader = Reader::from_text(text);
    auto outer = read_outer(reader);
    ASSERT_TRUE(outer) << outer.error().to_string();
    EXPECT_EQ(outer->app->quit, "Q");
    EXPECT_EQ(outer->app->about, "A");
    EXPECT_EQ(outer->version, 3u);
  }
}

TEST(StrictJson, RecordErrorsCarryTheReadersMessagesAndPositions) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `app` at line 1 column 2"},
      {R"({"app": {"quit": "Q"}})", "missing field `about` at line 1 column 21"},
      {R"({"App": 1})", "unknown field `App`, expected `app` or `version` at line 1 column 7"},
      {R"({"app": {"quit": "Q", "x": [})", "unknown field `x`, expected `quit` or `about` at line 1 column 26"},
      {R"({"app": {"quit": "Q", "quit": 5}})", "duplicate field `quit` at line 1 column 29"},
      {R"({"app": {"quit": 5}})", "invalid type: integer `5`, expected a string at line 1 column 18"},
      {R"({"app": {"quit": [1]}})", "invalid type: sequence, expected a string at line 1 column 17"},
      {R"({"app": {"quit": "a\"b\n"}})", "missing field `about` at line 1 column 26"},
      {R"({"app": {"quit": null}})", "invalid type: null, expected a string at line 1 column 21"},
      {R"({"app": 1.5})", "invalid type: floating point `1.5`, expected struct Inner at line 1 column 11"},
      {R"({"app": true})", "invalid type: boolean `true`, expected struct Inner at line 1 column 12"},
      {R"({"app": "x"})", "invalid type: string \"x\", expected struct Inner at line 1 column 11"},
      {R"([])", "invalid length 0, expected struct Outer with 2 elements at line 1 column 2"},
      {R"([["Q","A"],1,2])", "trailing characters at line 1 column 14"},
      {R"([["Q","A"],1,])", "trailing comma at line 1 column 14"},
      {R"({"app": ["Q", "A"]} x)", "trailing characters at line 1 column 21"},
      {"{\"app\": [\"Q\",\n \"A\"], \"version\": -1}", "invalid value: integer `-1`, expected u32 at line 2 column 20"},
      {R"({"app": ["Q", "A"], "version": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 41"},
      {R"({"app": ["Q", "A"], "version": 1e2})",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 34"},
      {R"({"app": ["Q", "A"], "version": 1)", "EOF while parsing an object at line 1 column 32"},
      {R"({"app": ["Q")", "EOF while parsing a list at line 1 column 12"},
      {R"({"app": ["Q", "A"], )", "EOF while parsing a value at line 1 column 20"},
      {R"({"app" ["Q"]})", "expected `:` at line 1 column 8"},
      {R"({"app": ["Q" "A"]})", "expected `,` or `]` at line 1 column 14"},
      {R"({"app": ["Q", "A"],})", "trailing comma at line 1 column 20"},
      {R"({"app": ["Q", "A"], 5: 1})", "key must be a string at line 1 column 21"},
      {R"({"app": ["Q", "A"], "version": tru})", "expected ident at line 1 column 35"},
      {R"({"app": ["Q", "A"], "version": 01})", "invalid number at line 1 column 33"},
      {"{\"app\": [\"Q\", \"\x01\"]}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
      {R"({"app": ["Q", "\q"]})", "invalid escape at line 1 column 17"},
      {R"({"app": ["Q", "\ud800x"]})", "unexpected end of hex escape at line 1 column 22"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(error_of(row.text), row.error);
  }
}

TEST(StrictJson, RecordErrorBeforeALaterSyntaxErrorWins) {
  // A streaming reader meets the unknown key before the broken tail.
  EXPECT_EQ(error_of(R"({"nope": [1, 2,)"), "unknown field `nope`, expected `app` or `version` at line 1 column 8");
}

TEST(StrictJson, RecursionLimit) {
  std::string deep(200, '[');
  Reader reader = Reader::from_text(deep);
  auto value = reader.read_any();
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().kind, ErrorKind::RecursionLimit);
  EXPECT_EQ(value.error().to_string(), "recursion limit exceeded at line 1 column 128");

  std::string fine = std::string(127, '[') + std::string(127, ']');
  Reader ok = Reader::from_text(fine);
  EXPECT_TRUE(ok.read_any());
  EXPECT_TRUE(ok.finish());
}

TEST(StrictJson, IntegerRangesPerType) {
  struct Case {
    const char* text;
    const char* as_i64;
    const char* as_u64;
    const char* as_u8;
  };
  const Case cases[] = {
      {"255", "ok", "ok", "ok"},
      {"256", "ok", "ok", "invalid value: integer `256`, expected u8"},
      {"-1", "ok", "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u8"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64", "ok",
       "invalid value: integer `9223372036854775808`, expected u8"},
      {"18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected i64",
       "invalid type: floating point `18446744073709552000.0`, expected u64",
       "invalid type: floating point `18446744073709552000.0`, expected u8"},
      {"\"1\"", "invalid type: string \"1\", expected i64", "invalid type: string \"1\", expected u64",
       "invalid type: string \"1\", expected u8"},
  };
  const auto message = [](auto result) -> std::string { return result ? "ok" : result.error().message; };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.text);
    auto a = Reader::from_text(row.text);
    EXPECT_EQ(message(a.read_i64()), row.as_i64);
    auto b = Reader::from_text(row.text);
    EXPECT_EQ(message(b.read_u64()), row.as_u64);
    auto c = Reader::from_text(row.text);
    EXPECT_EQ(message(c.read_u8()), row.as_u8);
  }
  auto huge = Reader::from_text("1e400");
  EXPECT_EQ(huge.read_f64().error().to_string(), "number out of range at line 1 column 5");
}

TEST(StrictJson, ParsedValuesReadTheSameWayWithoutPositions) {
  auto value = nlohmann::json::parse(R"({"app": {"quit": "Q", "about": "A", "extra": 1}})");
  Reader reader = Reader::from_value(value);
  auto result = read_outer(reader);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "unknown field `extra`, expected `quit` or `about`");
  EXPECT_FALSE(result.error().position);

  Reader missing = Reader::from_value(nlohmann::json::object());
  EXPECT_EQ(read_outer(missing).error().message, "missing field `app`");
}

TEST(StrictJson, AliasesAreOneFieldAndIgnoredKeysAreSkipped) {
  const Shape shape{"struct Tag", {{"is_default", "isDefault"}}, UnknownKeys::Ignore};
  const auto read = [&](std::string_view text) -> std::string {
    Reader reader = Reader::from_text(text);
    std::optional<bool> flag;
    auto ok = read_struct(reader, shape, [&](std::size_t) { return assign(flag, reader.read_bool()); });
    if (ok) ok = reader.finish();
    if (!ok) return ok.error().message;
    return *flag ? "true" : "false";
  };
  EXPECT_EQ(read(R"({"isDefault": true, "other": {"a": [1, {"b": null}]}})"), "true");
  EXPECT_EQ(read(R"({"is_default": false})"), "false");
  EXPECT_EQ(read(R"({"isDefault": true, "is_default": true})"), "duplicate field `is_default`");
  EXPECT_EQ(read(R"({"isDefault": "yes"})"), "invalid type: string \"yes\", expected a boolean");
}

TEST(StrictJson, AMemberReadFromTheTextStillSeesAKeyGivenTwice) {
  const std::string text = R"({"app": ["x", "y"], "other": {"z": [1]}, "app": {"quit": "Q", "quit": "R"}})";
  auto member = Reader::from_text_member(text, "app");
  ASSERT_TRUE(member);
  Inner inner;
  auto read = read_inner(*member, inner);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "duplicate field `quit`");  // the last "app", without a position

  auto other = Reader::from_text_member(text, "other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->read_any()->dump(), R"({"z":[1]})");
  EXPECT_TRUE(other->finish());
  for (std::string_view bad : {R"({"app": 1)", R"({"app": 1} x)", R"([{"app": 1}])", R"({"apps": 1})", ""}) {
    EXPECT_FALSE(Reader::from_text_member(bad, "app")) << bad;
  }
}

TEST(StrictJson, ReadAnyKeepsTheLaterOfRepeatedKeysAndOrder) {
  Reader reader = Reader::from_text(R"({"b": 1, "a": [true, null, "x", -2, 0.5], "b": 2})");
  auto value = reader.read_any();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->dump(), R"({"b":2,"a":[true,null,"x",-2,0.5]})");
  EXPECT_TRUE(reader.finish());
}

TEST(StrictJson, ExpectedListRule) {
  EXPECT_EQ(expected_list({"native"}), "`native`");
  EXPECT_EQ(expected_list({"folders", "status"}), "`folders` or `status`");
  EXPECT_EQ(expected_list({"a", "b", "c"}), "one of `a`, `b`, `c`");
}

}  // namespace
}  // namespace tessaran::strict_json
