#include "i18n/catalog_text_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "i18n/value_text.h"

namespace tessaran::i18n {

std::string CatalogReadError::diagnostic() const {
  return fmt::format("Error({}, line: {}, column: {})", quote_for_message(message), line, column);
}

namespace {

using Step = tl::expected<void, CatalogReadError>;
constexpr int kEnd = -1;
// A whole document may nest this many objects and arrays.
constexpr int kNestingAllowance = 128;

class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  Step read_record(const CopyRecordShape& shape, void* out) {
    skip_whitespace();
    const int c = peek();
    if (c == kEnd) return tl::unexpected(peek_error("EOF while parsing a value"));
    if (c == '{' || c == '[') {
      if (depth_ == kNestingAllowance) return tl::unexpected(peek_error("recursion limit exceeded"));
      ++depth_;
      ++index_;
      Step result = c == '{' ? read_object_body(shape, out) : read_array_body(shape, out);
      --depth_;
      return result;
    }
    auto what = describe_value();
    if (!what) return tl::unexpected(std::move(what.error()));
    return tl::unexpected(
        consumed_error(fmt::format("invalid type: {}, expected {}", *what, shape_message_name(shape))));
  }

  Step read_text(std::string& out) {
    skip_whitespace();
    const int c = peek();
    if (c == kEnd) return tl::unexpected(peek_error("EOF while parsing a value"));
    if (c == '"') {
      out.clear();
      return parse_string(out);
    }
    auto what = describe_value();
    if (!what) return tl::unexpected(std::move(what.error()));
    return tl::unexpected(consumed_error(fmt::format("invalid type: {}, expected a string", *what)));
  }

  Step expect_end() {
    skip_whitespace();
    if (peek() != kEnd) return tl::unexpected(peek_error("trailing characters"));
    return {};
  }

 private:
  int peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : kEnd; }

  void skip_whitespace() {
    while (index_ < text_.size()) {
      const char c = text_[index_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++index_;
    }
  }

  CatalogReadError error_at(std::size_t end, std::string message) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return CatalogReadError{std::move(message), line, end - line_start};
  }
  // Where the reader stands: after the last byte it consumed.
  CatalogReadError consumed_error(std::string message) const { return error_at(index_, std::move(message)); }
  // At the byte the reader is looking at.
  CatalogReadError peek_error(std::string message) const {
    return error_at(std::min(index_ + 1, text_.size()), std::move(message));
  }

  Step read_member(const CopyFieldShape& field, void* record) {
    void* member = field.member(record);
    if (field.nested == nullptr) return read_text(*static_cast<std::string*>(member));
    return read_record(*field.nested, member);
  }

  Step read_object_body(const CopyRecordShape& shape, void* out) {
    std::vector<bool> seen(shape.fields.size(), false);
    skip_whitespace();
    if (peek() == '}') {
      ++index_;
    } else {
      while (true) {
        const int c = peek();
        if (c == kEnd) return tl::unexpected(peek_error("EOF while parsing an object"));
        if (c != '"') return tl::unexpected(peek_error("key must be a string"));
        std::string key;
        if (auto parsed = parse_string(key); !parsed) return parsed;

        std::size_t index = shape.fields.size();
        for (std::size_t i = 0; i < shape.fields.size(); ++i) {
          if (shape.fields[i].key == key) index = i;
        }
        if (index == shape.fields.size()) {
          return tl::unexpected(
              consumed_error(fmt::format("unknown field `{}`, expected {}", key, shape_key_list(shape))));
        }
        if (seen[index]) return tl::unexpected(consumed_error(fmt::format("duplicate field `{}`", key)));

        skip_whitespace();
        const int colon = peek();
        if (colon == kEnd) return tl::unexpected(peek_error("EOF while parsing an object"));
        if (colon != ':') return tl::unexpected(peek_error("expected `:`"));
        ++index_;
        if (auto read = read_member(shape.fields[index], out); !read) return read;
        seen[index] = true;

        skip_whitespace();
        const int next = peek();
        if (next == ',') {
          ++index_;
          skip_whitespace();
          if (peek() == '}') return tl::unexpected(peek_error("trailing comma"));
          continue;
        }
        if (next == '}') {
          ++index_;
          break;
        }
        if (next == kEnd) return tl::unexpected(peek_error("EOF while parsing an object"));
        return tl::unexpected(peek_error("expected `,` or `}`"));
      }
    }
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (!seen[i]) return tl::unexpected(consumed_error(fmt::format("missing field `{}`", shape.fields[i].key)));
    }
    return {};
  }

  Step read_array_body(const CopyRecordShape& shape, void* out) {
    const std::size_t count = shape.fields.size();
    skip_whitespace();
    if (peek() == ']') {
      ++index_;
      return tl::unexpected(consumed_error(fmt::format("invalid length 0, expected {}", shape_array_text(shape))));
    }
    for (std::size_t i = 0; i < count; ++i) {
      skip_whitespace();
      if (peek() == kEnd) return tl::unexpected(peek_error("EOF while parsing a list"));
      if (auto read = read_member(shape.fields[i], out); !read) return read;
      if (i + 1 == count) break;
      skip_whitespace();
      const int next = peek();
      if (next == ',') {
        ++index_;
        skip_whitespace();
        if (peek() == ']') return tl::unexpected(peek_error("trailing comma"));
        continue;
      }
      if (next == ']') {
        ++index_;
        return tl::unexpected(
            consumed_error(fmt::format("invalid length {}, expected {}", i + 1, shape_array_text(shape))));
      }
      if (next == kEnd) return tl::unexpected(peek_error("EOF while parsing a list"));
      return tl::unexpected(peek_error("expected `,` or `]`"));
    }
    // All members read: the array must end here.
    skip_whitespace();
    const int next = peek();
    if (next == ']') {
      ++index_;
      return {};
    }
    if (next == ',') {
      ++index_;
      skip_whitespace();
      if (peek() == ']') return tl::unexpected(peek_error("trailing comma"));
      return tl::unexpected(peek_error("trailing characters"));
    }
    if (next == kEnd) return tl::unexpected(peek_error("EOF while parsing a list"));
    return tl::unexpected(peek_error("trailing characters"));
  }

  // Words for the value at the reader's place, consuming it when it is a scalar.
  tl::expected<std::string, CatalogReadError> describe_value() {
    const int c = peek();
    switch (c) {
      case 'n':
        if (auto ok = expect_literal("null"); !ok) return tl::unexpected(std::move(ok.error()));
        return "null";
      case 't':
        if (auto ok = expect_literal("true"); !ok) return tl::unexpected(std::move(ok.error()));
        return "boolean `true`";
      case 'f':
        if (auto ok = expect_literal("false"); !ok) return tl::unexpected(std::move(ok.error()));
        return "boolean `false`";
      case '"': {
        std::string text;
        if (auto ok = parse_string(text); !ok) return tl::unexpected(std::move(ok.error()));
        return "string " + quote_for_message(text);
      }
      case '[':
        return "sequence";
      case '{':
        return "map";
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
        return tl::unexpected(peek_error("expected value"));
    }
  }

  Step expect_literal(std::string_view word) {
    for (const char expected : word) {
      if (peek() == kEnd) return tl::unexpected(peek_error("EOF while parsing a value"));
      if (peek() != static_cast<unsigned char>(expected)) return tl::unexpected(peek_error("expected ident"));
      ++index_;
    }
    return {};
  }

  bool at_digit() const { return peek() >= '0' && peek() <= '9'; }

  tl::expected<std::string, CatalogReadError> parse_number() {
    const std::size_t start = index_;
    bool integer = true;
    if (peek() == '-') ++index_;
    if (peek() == '0') {
      ++index_;
    } else if (at_digit()) {
      while (at_digit()) ++index_;
    } else {
      return tl::unexpected(peek_error("invalid number"));
    }
    if (peek() == '.') {
      integer = false;
      ++index_;
      if (!at_digit()) return tl::unexpected(peek_error("invalid number"));
      while (at_digit()) ++index_;
    }
    if (peek() == 'e' || peek() == 'E') {
      integer = false;
      ++index_;
      if (peek() == '+' || peek() == '-') ++index_;
      if (!at_digit()) return tl::unexpected(peek_error("invalid number"));
      while (at_digit()) ++index_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + index_;
    if (integer) {
      if (*first == '-') {
        std::int64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) return fmt::format("integer `{}`", value);
      } else {
        std::uint64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) return fmt::format("integer `{}`", value);
      }
      // Too large for a 64-bit integer: read as a floating-point number like any other.
    }
    double value = 0;
    if (std::from_chars(first, last, value).ec != std::errc()) {
      return tl::unexpected(consumed_error("number out of range"));
    }
    return fmt::format("floating point `{}`", format_float_for_message(value));
  }

  static int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  tl::expected<std::uint32_t, CatalogReadError> parse_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (peek() == kEnd) return tl::unexpected(error_at(text_.size(), "EOF while parsing a string"));
      const int digit = hex_value(peek());
      if (digit < 0) return tl::unexpected(peek_error("invalid escape"));
      value = value * 16 + static_cast<std::uint32_t>(digit);
      ++index_;
    }
    return value;
  }

  // One well-formed UTF-8 sequence starting at the reader's place, copied to `out`.
  Step copy_utf8_sequence(std::string& out) {
    // Only called at a byte of 0x80 or more, where a well-formed sequence is at least
    // two bytes long; next_scalar steps over a bad one a byte at a time.
    std::size_t end = index_;
    utf8::next_scalar(text_, end);
    if (end - index_ < 2) return tl::unexpected(peek_error("invalid unicode code point"));
    out.append(text_.substr(index_, end - index_));
    index_ = end;
    return {};
  }

  // At an opening quote; reads the string with its escapes resolved.
  Step parse_string(std::string& out) {
    ++index_;
    while (true) {
      const int c = peek();
      if (c == kEnd) return tl::unexpected(error_at(text_.size(), "EOF while parsing a string"));
      if (c == '"') {
        ++index_;
        return {};
      }
      if (c < 0x20) {
        return tl::unexpected(peek_error("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (c >= 0x80) {
        if (auto ok = copy_utf8_sequence(out); !ok) return ok;
        continue;
      }
      ++index_;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      const int escape = peek();
      if (escape == kEnd) return tl::unexpected(error_at(text_.size(), "EOF while parsing a string"));
      ++index_;
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto first = parse_hex4();
          if (!first) return tl::unexpected(std::move(first.error()));
          std::uint32_t cp = *first;
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return tl::unexpected(consumed_error("lone leading surrogate in hex escape"));
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (peek() != '\\' || index_ + 1 >= text_.size() || text_[index_ + 1] != 'u') {
              return tl::unexpected(peek_error("unexpected end of hex escape"));
            }
            index_ += 2;
            auto second = parse_hex4();
            if (!second) return tl::unexpected(std::move(second.error()));
            if (*second < 0xDC00 || *second > 0xDFFF) {
              return tl::unexpected(consumed_error("lone leading surrogate in hex escape"));
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
          }
          utf8::append_scalar(out, cp);
          break;
        }
        default:
          return tl::unexpected(consumed_error("invalid escape"));
      }
    }
  }

  std::string_view text_;
  std::size_t index_ = 0;
  int depth_ = 0;
};

}  // namespace

tl::expected<void, CatalogReadError> read_catalog_text_into(std::string_view text, const CopyRecordShape& shape,
                                                            void* out) {
  TextReader reader(text);
  if (auto read = reader.read_record(shape, out); !read) return read;
  return reader.expect_end();
}

}  // namespace tessaran::i18n
