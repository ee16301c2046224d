#pragma once

// A strict, pull-style JSON reader for records that must be read exactly:
// duplicate keys, trailing text, integer ranges and the usual reader's messages
// ("missing field `a`", "invalid type: integer `5`, expected a string",
// "trailing characters at line 1 column 4").
//
// The text is tokenised once with nlohmann's SAX parser; a syntax error becomes the
// last token, so a record's own error that comes earlier in the text wins, as in a
// streaming reader. The same reader walks an already parsed nlohmann value (no
// positions then), so one record reader serves text and command arguments alike.
//
//   strict_json::Reader reader = strict_json::Reader::from_text(text);
//   strict_json::Shape shape{"struct Example", {{"name"}, {"count", "", false}}};
//   std::optional<std::string> name; std::optional<std::uint32_t> count;
//   auto ok = strict_json::read_struct(reader, shape, [&](std::size_t field) -> strict_json::Status {
//     if (field == 0) return strict_json::assign(name, reader.read_string());
//     return strict_json::assign(count, reader.read_u32());
//   });
//   if (ok) ok = reader.finish();
//   if (!ok) return fail(ok.error().to_string());
//
// A byte order mark is not white space here: callers that accept one strip it first.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "base/expected.h"

namespace tessaran::strict_json {

enum class ErrorKind {
  Syntax,              // malformed text: "expected `:`", "key must be a string", "invalid number", ...
  Eof,                 // "EOF while parsing a value" / "an object" / "a list" / "a string"
  TrailingCharacters,  // "trailing characters"
  TrailingComma,       // "trailing comma"
  RecursionLimit,      // "recursion limit exceeded"
  InvalidType,         // "invalid type: {found}, expected {what}"
  InvalidValue,        // "invalid value: {found}, expected {what}"
  InvalidLength,       // "invalid length {n}, expected {what}"
  UnknownField,        // "unknown field `{}`, expected {list}"
  DuplicateField,      // "duplicate field `{}`"
  MissingField,        // "missing field `{}`"
  UnknownVariant,      // "unknown variant `{}`, expected {list}"
  Custom,              // a caller's own text
};

// Line counted from 1; column counted in bytes from 1 (0 before the first byte of a line).
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

struct ReadError {
  ErrorKind kind = ErrorKind::Custom;
  std::string message;
  std::optional<Position> position;  // absent when reading a parsed value

  // "message at line L column C", or the message alone without a position.
  std::string to_string() const;
};

using Status = ::tessaran::Expected<void, ReadError>;
template <class T>
using Expected = ::tessaran::Expected<T, ReadError>;

// What comes next.
enum class Next { Null, Bool, Integer, Float, String, Array, Object, EndOfArray, EndOfObject, EndOfInput };

// The list rule of "expected" parts: "`a`", "`a` or `b`", "one of `a`, `b`, `c`";
// "there are no fields" for none.
std::string expected_list(const std::vector<std::string_view>& keys);

// Error helpers that build the usual messages (position filled in by the Reader's
// error_here / error_after_value).
std::string message_missing_field(std::string_view key);
std::string message_duplicate_field(std::string_view key);
std::string message_unknown_field(std::string_view key, const std::vector<std::string_view>& keys);
std::string message_unknown_variant(std::string_view word, const std::vector<std::string_view>& words);
std::string message_invalid_length(std::size_t length, std::string_view expected);

class Reader {
 public:
  // Tokenises the whole text at once. The container that would reach `max_depth`
  // levels fails with "recursion limit exceeded" (127 levels read for 128). Past
  // `max_values` tokens (keys and brackets count) the text fails where the next one
  // starts: a caller that knows how much an answer can hold bounds what reading it takes.
  static Reader from_text(std::string_view text, std::size_t max_depth = 128,
                          std::size_t max_values = std::numeric_limits<std::size_t>::max());
  static Reader from_value(const nlohmann::json& value);
  static Reader from_value(const nlohmann::ordered_json& value);
  // The value of member `key` (its last occurrence, as a parsed value keeps) of the object
  // that `text` holds, read from the text: a key given twice inside it is still seen, as
  // it is not in a parsed value. Messages carry no position, as for a parsed value.
  // Nothing when `text` is not one well-formed object or has no such member.
  static std::optional<Reader> from_text_member(std::string_view text, std::string_view key,
                                                std::size_t max_depth = 128);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // The kind of the next token, or the syntax error that stands there.
  Expected<Next> peek();

  // Scalars. `expected` is the text after "expected " in a type error.
  Expected<std::string> read_string(std::string_view expected = "a string");
  Expected<bool> read_bool(std::string_view expected = "a boolean");
  // Integers: a float is an invalid type; an integer outside the range is an invalid
  // value ("invalid value: integer `-1`, expected u32").
  Expected<std::int64_t> read_i64();
  Expected<std::int32_t> read_i32();
  Expected<std::uint64_t> read_u64();
  Expected<std::uint32_t> read_u32();
  Expected<std::uint8_t> read_u8();
  // Any number as a double.
  Expected<double> read_f64();
  // When the next value is null, reads it and gives true; otherwise reads nothing.
  Expected<bool> take_null();
  // Reads and drops one value of any shape (it must still be well-formed).
  Status skip_value();
  // Reads one value of any shape; repeated keys: the later one wins.
  Expected<nlohmann::ordered_json> read_any();

  // Containers. begin_* fail with an invalid-type error naming `expected` when the
  // next value is something else.
  Status begin_object(std::string_view expected);
  // The next key, or nothing when the object ends (the "}" is left for end_object).
  Expected<std::optional<std::string>> next_key();
  Status end_object();

  Status begin_array(std::string_view expected);
  // True when another element follows; false at "]" (left for end_array).
  Expected<bool> has_next_element();
  // Fails with "trailing characters" when elements remain.
  Status end_array();

  // After the top value: only white space may follow ("trailing characters").
  Status finish();

  // The invalid-type error for the next value (which is read when it is a scalar).
  ReadError invalid_type(std::string_view expected);
  // An error placed where the reader stands (the next token), as record-level errors
  // (missing, unknown, repeated field, invalid length) are.
  ReadError error_here(ErrorKind kind, std::string message) const;
  // An error placed just after the value read last (invalid value, unknown variant).
  ReadError error_after_value(ErrorKind kind, std::string message) const;

  struct Impl;

 private:
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The fields of a record: each JSON key, an optional second spelling of it (the two
// are one field, named by `key` in messages), and whether it must be present.
struct Field {
  std::string_view key;
  std::string_view alias = {};
  bool required = true;
};

enum class UnknownKeys { Refuse, Ignore };

struct Shape {
  // The name used in type errors: "struct NativeMenusCopy".
  std::string_view name;
  std::vector<Field> fields;
  UnknownKeys unknown_keys = UnknownKeys::Refuse;
  // Also read the array form: the fields' values in declaration order.
  bool accept_array_form = true;
  // The keys listed after "expected" for an unknown one; the fields' keys when empty.
  std::vector<std::string_view> listed_keys = {};
  // In the array form, optional fields at the end may be left out (absent then).
  bool optional_tail_in_array = false;
};

// Reads one record against `shape`; `read_field(index)` must read the value of
// fields[index] (a text, a number, a nested record by its own read_struct).
// Object form: an unknown key fails before its value is read (or is skipped), a
// field given twice under either spelling fails with "duplicate field `key`", and
// at the end the first absent required field in declaration order fails with
// "missing field `key`". Array form: fewer elements than fields fails with
// "invalid length {n}, expected {name} with {N} elements", more with "trailing
// characters". Any other value fails with "invalid type: {found}, expected {name}".
Status read_struct(Reader& reader, const Shape& shape, const std::function<Status(std::size_t)>& read_field);

// Stores a read value into an optional.
template <class T>
Status assign(std::optional<T>& slot, Expected<T> value) {
  if (!value) return propagate(std::move(value));
  slot = std::move(*value);
  return {};
}

}  // namespace tessaran::strict_json
