/*
 * Turns a JSON text or a parsed nlohmann value into a flat token list and reads it back through
 * typed, strict calls. For a text, nlohmann's SAX parser drives Tokeniser, which adds byte offsets
 * and, at the first fault, appends an Error token. Reader walks the list with a cursor: peek
 * looks, the read calls consume, and an Error token surfaces only when the cursor gets there. Text
 * after the first value is not judged until finish, so that call comes last. read_struct sits on
 * top and maps object members or array elements to the fields of a Shape.
 */
#include "base/strict_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/json_depth.h"
#include "base/text_escape.h"
#include "base/utf8.h"

namespace tessaran::strict_json {

namespace {

// Marks tokens that have no place in a text. As the largest size_t it also fails a test such as
// end < text.size() without a separate check.
constexpr std::size_t kNoOffset = std::numeric_limits<std::size_t>::max();

enum class TokenKind {
  Null,
  Bool,
  Signed,
  Unsigned,
  Float,
  String,
  Key,
  BeginArray,
  EndArray,
  BeginObject,
  EndObject,
  Error
};

// One tagged record: kind tells which of the value members counts. For an Error token, text,
// error_kind and error_position describe the fault.
struct Token {
  explicit Token(TokenKind k = TokenKind::Null) : kind(k) {}
  TokenKind kind;
  bool boolean = false;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  double float_value = 0;
  std::string text;  // string, key, or error message
  ErrorKind error_kind = ErrorKind::Syntax;
  std::optional<Position> error_position;
  std::size_t start = kNoOffset;  // byte offsets in the text; kNoOffset for parsed values
  std::size_t end = kNoOffset;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

Position position_of_index(std::string_view text, std::size_t index) {
  index = std::min(index, text.size());
  const std::size_t last_newline = text.substr(0, index).rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i) line += text[i] == '\n' ? 1 : 0;
  return Position{line, index - line_start};
}

// The place of a fault found at byte `offset` (text.size() for the end of input):
// the column of that byte, counted from 1.
Position position_at(std::string_view text, std::size_t offset) {
  // Adding 1 turns the offset into a count of bytes that includes the one at fault. At the end of
  // input there is no such byte, so the size stands.
  return position_of_index(text, std::min(offset + 1, text.size()));
}

// Shortest round-trip digits written out without an exponent, with ".0" added to
// whole numbers: "1.0", "0.0001", "100000000000000000000.0".
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (error != std::errc()) return fmt::format("{}", value);
  std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  const bool negative = !scientific.empty() && scientific.front() == '-';
  if (negative) scientific.remove_prefix(1);
  // The scientific form is taken apart into bare digits and a power of ten: 12.5 arrives as
  // 1.25e+01 and gives digits 125 and exponent 1.
  const std::size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // std::from_chars accepts a minus sign but no plus, so a plus is stepped over.
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0), scientific.data() + scientific.size(),
                  exponent);
  // value = 0.digits * 10^(exponent + 1)
  const int point = exponent + 1;
  std::string out;
  // point is where the decimal point falls within digits. For 0.0001 it is -3, so three zeros go
  // before the 1; for 1e20 it is 21, so twenty zeros and .0 follow the 1; for 12.5 it is 2, which
  // splits 125 into 12 and 5.
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return negative ? "-" + out : out;
}

// Words the found value for the invalid type and invalid value messages. Floats keep their .0,
// which tells 1.0 from the integer 1 in the message.
std::string describe(const Token& token) {
  switch (token.kind) {
    case TokenKind::Null:
      return "null";
    case TokenKind::Bool:
      return fmt::format("boolean `{}`", token.boolean);
    case TokenKind::Signed:
      return fmt::format("integer `{}`", token.signed_value);
    case TokenKind::Unsigned:
      return fmt::format("integer `{}`", token.unsigned_value);
    case TokenKind::Float:
      return fmt::format("floating point `{}`", float_text(token.float_value));
    case TokenKind::String:
    case TokenKind::Key:
      return "string " + quoted(token.text, EscapeStyle::Debug);
    case TokenKind::BeginArray:
      return "sequence";
    case TokenKind::BeginObject:
      return "map";
    default:
      return "end of value";
  }
}

// ---- Tokenising text -------------------------------------------------------------

// Finds what is wrong at `offset` (after white space) where a value should begin, in
// the words a streaming reader uses. Gives the fault's kind, text and byte offset.
struct Fault {
  ErrorKind kind;
  std::string message;
  // Offset of the offending byte, or text.size() when the input ended too early. It becomes a line
  // and column only when the fault is reported.
  std::size_t offset;
};

Fault eof_fault(std::string_view text, const char* what) {
  return Fault{ErrorKind::Eof, std::string("EOF while parsing ") + what, text.size()};
}

// Looks for the first fault in a string literal, from left to right, and gives nothing once the
// closing quote is reached. Used only to explain a refusal, so the order of the tests decides
// which message the caller sees.
std::optional<Fault> string_fault(std::string_view text, std::size_t offset) {
  // `offset` is the opening quote.
  std::size_t i = offset + 1;
  const auto hex4 = [&](std::size_t at, unsigned& value) -> std::optional<Fault> {
    value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (at + k >= text.size()) return eof_fault(text, "a string");
      const char c = text[at + k];
      unsigned digit = 0;
      if (c >= '0' && c <= '9')
        digit = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        digit = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        digit = static_cast<unsigned>(c - 'A' + 10);
      else
        return Fault{ErrorKind::Syntax, "invalid escape", at + k};
      value = value * 16 + digit;
    }
    return std::nullopt;
  };
  while (true) {
    if (i >= text.size()) return eof_fault(text, "a string");
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return std::nullopt;
    if (c < 0x20)
      return Fault{ErrorKind::Syntax, "control character (\\u0000-\\u001F) found while parsing a string", i};
    if (c == '\\') {
      if (i + 1 >= text.size()) return eof_fault(text, "a string");
      const char e = text[i + 1];
      if (e == 'u') {
        unsigned value = 0;
        if (auto fault = hex4(i + 2, value)) return fault;
        i += 6;
        if (value >= 0xDC00 && value <= 0xDFFF) {
          return Fault{ErrorKind::Syntax, "lone leading surrogate in hex escape", i - 1};
        }
        if (value >= 0xD800 && value <= 0xDBFF) {
          if (i + 1 >= text.size()) return eof_fault(text, "a string");
          if (text[i] != '\\' || text[i + 1] != 'u') {
            return Fault{ErrorKind::Syntax, "unexpected end of hex escape", i};
          }
          unsigned low = 0;
          if (auto fault = hex4(i + 2, low)) return fault;
          i += 6;
          if (low < 0xDC00 || low > 0xDFFF) {
            return Fault{ErrorKind::Syntax, "lone leading surrogate in hex escape", i - 1};
          }
        }
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
        return Fault{ErrorKind::Syntax, "invalid escape", i + 1};
      }
      i += 2;
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t next = i;
    // No UTF-8 sequence is longer than four bytes, so a window of four is enough to judge the one
    // at i.
    const std::size_t valid = utf8::valid_prefix_length(text.substr(i, std::min<std::size_t>(4, text.size() - i)));
    utf8::next_scalar(text, next);
    if (valid == 0) return Fault{ErrorKind::Syntax, "invalid unicode code point", i};
    i = next;
  }
}

// End offset of the number at `offset`, or the fault in it.
::tessaran::Expected<std::size_t, Fault> scan_number(std::string_view text, std::size_t offset) {
  // Follows the JSON number grammar: sign, integer part, fraction, exponent. offset must lie
  // inside the text. For -12.5e3 at 0 the result is 7, one past the last digit. Apart from a digit
  // after a leading zero, what follows a complete number is not judged.
  std::size_t i = offset;
  const auto at_end = [&] { return i >= text.size(); };
  if (text[i] == '-') {
    ++i;
    if (at_end()) return tl::unexpected(eof_fault(text, "a value"));
  }
  if (text[i] == '0') {
    ++i;
    // A leading zero has to be the whole integer part, so 01 fails at the 1.
    if (!at_end() && is_digit(text[i])) return tl::unexpected(Fault{ErrorKind::Syntax, "invalid number", i});
  } else if (is_digit(text[i])) {
    while (!at_end() && is_digit(text[i])) ++i;
  } else {
    return tl::unexpected(Fault{ErrorKind::Syntax, "invalid number", i});
  }
  if (!at_end() && text[i] == '.') {
    ++i;
    if (at_end()) return tl::unexpected(eof_fault(text, "a value"));
    if (!is_digit(text[i])) return tl::unexpected(Fault{ErrorKind::Syntax, "invalid number", i});
    while (!at_end() && is_digit(text[i])) ++i;
  }
  if (!at_end() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (!at_end() && (text[i] == '+' || text[i] == '-')) ++i;
    if (at_end()) return tl::unexpected(eof_fault(text, "a value"));
    if (!is_digit(text[i])) return tl::unexpected(Fault{ErrorKind::Syntax, "invalid number", i});
    while (!at_end() && is_digit(text[i])) ++i;
  }
  return i;
}

// Explains why no value could be read at offset. Where the literal itself shows no fault, such as
// a complete string or word, the result is the general message at its start.
Fault value_fault(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return eof_fault(text, "a value");
  const char c = text[offset];
  if (c == '"') {
    if (auto fault = string_fault(text, offset)) return *fault;
  } else if (c == '-' || is_digit(c)) {
    auto end = scan_number(text, offset);
    if (!end) return end.error();
    // A well-formed number that was refused is too large for a double.
    return Fault{ErrorKind::Syntax, "number out of range", *end - 1};
  } else if (c == 't' || c == 'f' || c == 'n') {
    const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
    // The first letter has picked the word, so the comparison starts at the second: trux fails at
    // the x, while tr with nothing behind it is an early end.
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (offset + k >= text.size()) return eof_fault(text, "a value");
      if (text[offset + k] != word[k]) return Fault{ErrorKind::Syntax, "expected ident", offset + k};
    }
  }
  return Fault{ErrorKind::Syntax, "expected value", offset};
}

std::size_t skip_space(std::string_view text, std::size_t offset) {
  while (offset < text.size() && is_json_space(text[offset])) ++offset;
  return offset;
}

// "0" or "-0" directly followed by a digit: a streaming reader calls that an invalid
// number, while nlohmann ends the number before the digit.
std::optional<Fault> leading_zero_fault(std::string_view text, const Token& last) {
  if (last.kind != TokenKind::Signed && last.kind != TokenKind::Unsigned && last.kind != TokenKind::Float) {
    return std::nullopt;
  }
  // Tokeniser::number puts the end right behind the zero, so for 01 it is 1 and the digit found
  // there gives the fault.
  if (last.end < text.size() && is_digit(text[last.end])) {
    return Fault{ErrorKind::Syntax, "invalid number", last.end};
  }
  return std::nullopt;
}

// Receives nlohmann's SAX events and records a token for each. The value events carry no offsets,
// so a token's place is found by walking the text from the end of the token before. That works
// because nlohmann has already accepted the bytes in between, and it needs text_ to be the very
// text being parsed. Returning false from an event stops the parser.
class Tokeniser : public nlohmann::json_sax<nlohmann::json> {
 public:
  Tokeniser(std::string_view text, std::size_t max_depth, std::size_t max_values)
      : text_(text), max_depth_(max_depth), max_values_(max_values) {}

  std::vector<Token> take() && { return std::move(tokens_); }

  // JSON allows a single spelling for each literal, so the fixed lengths 4 for null and true and 5
  // for false give the token's end.
  bool null() override { return scalar(Token{TokenKind::Null}, 4); }
  bool boolean(bool value) override {
    Token token{TokenKind::Bool};
    token.boolean = value;
    return scalar(std::move(token), value ? 4 : 5);
  }
  bool number_integer(number_integer_t value) override {
    Token token{TokenKind::Signed};
    token.signed_value = value;
    return number(std::move(token));
  }
  bool number_unsigned(number_unsigned_t value) override {
    Token token{TokenKind::Unsigned};
    token.unsigned_value = value;
    return number(std::move(token));
  }
  // Integers that fit neither 64-bit type arrive here too, so 18446744073709551616 becomes a Float
  // token.
  bool number_float(number_float_t value, const string_t&) override {
    Token token{TokenKind::Float};
    token.float_value = value;
    const std::size_t start = next_start();
    if (!std::isfinite(value)) {
      auto end = scan_number(text_, start);
      return fail(Fault{ErrorKind::Syntax, "number out of range", end ? *end - 1 : start});
    }
    return number(std::move(token));
  }
  bool string(string_t& value) override { return quoted(TokenKind::String, value); }
  bool binary(binary_t&) override { return false; }
  bool key(string_t& value) override { return quoted(TokenKind::Key, value); }
  bool start_object(std::size_t) override { return open(TokenKind::BeginObject); }
  bool end_object() override { return close(TokenKind::EndObject); }
  bool start_array(std::size_t) override { return open(TokenKind::BeginArray); }
  bool end_array() override { return close(TokenKind::EndArray); }

  // The parser's own offset and token are ignored: classify derives the fault from the tokens so
  // far and the text.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    fail(classify(error));
    return false;
  }

  bool failed() const { return failed_; }

  // The value ended well; nothing is said here about the text after it.
  void finish_without_error() {
    // Makes sure the list holds at least one token. An empty list would look to peek like a plain
    // end of input, with no fault to report.
    if (tokens_.empty() && !failed_) fail(value_fault(text_, skip_space(text_, 0)));
  }

 private:
  std::size_t previous_end() const { return tokens_.empty() ? 0 : tokens_.back().end; }

  // Where the next token starts: after white space and the separators ":" and ","
  // that nlohmann read without telling us.
  std::size_t next_start() const {
    // Skipping commas and colons this loosely is enough, because a misplaced one makes nlohmann
    // fail before it sends the next event.
    std::size_t i = previous_end();
    while (i < text_.size() && (is_json_space(text_[i]) || text_[i] == ',' || text_[i] == ':')) ++i;
    return i;
  }

  bool push(Token token, std::size_t start, std::size_t end) {
    // The cap counts tokens, so {"a":1} uses four: the opening brace, the key, the number and the
    // closing brace.
    if (tokens_.size() >= max_values_) {
      return fail(Fault{ErrorKind::Custom, fmt::format("too many values (at most {} are read)", max_values_), start});
    }
    token.start = start;
    token.end = end;
    tokens_.push_back(std::move(token));
    return true;
  }

  bool scalar(Token token, std::size_t length) {
    const std::size_t start = next_start();
    return push(std::move(token), start, start + length);
  }

  bool number(Token token) {
    const std::size_t start = next_start();
    // For 01 nlohmann delivers the 0 alone, while scan_number refuses the whole. The end then
    // becomes start + 1, right behind the zero, where leading_zero_fault looks.
    auto end = scan_number(text_, start);
    return push(std::move(token), start, end ? *end : start + 1);
  }

  bool quoted(TokenKind kind, std::string& value) {
    const std::size_t start = next_start();
    // The end is searched in the raw text, because value is already decoded and its length can
    // differ. A backslash skips two bytes so that an escaped quote does not end the string: "a\"b"
    // at 0 gets the end 6.
    std::size_t i = start + 1;
    while (i < text_.size() && text_[i] != '"') i += text_[i] == '\\' ? 2 : 1;
    Token token{kind};
    token.text = std::move(value);
    return push(std::move(token), start, i + 1);
  }

  bool open(TokenKind kind) {
    const std::size_t start = next_start();
    // Reaching the limit is already too deep: with max_depth_ 3 two nested containers pass, and
    // the third is refused because 2 + 1 >= 3.
    if (depth_ + 1 >= max_depth_) {
      return fail(Fault{ErrorKind::RecursionLimit, "recursion limit exceeded", start});
    }
    ++depth_;
    stack_.push_back(kind);
    return push(Token{kind}, start, start + 1);
  }

  bool close(TokenKind kind) {
    const std::size_t start = next_start();
    // The kind on the stack needs no comparison, as nlohmann reports an end only for the container
    // opened last.
    --depth_;
    stack_.pop_back();
    return push(Token{kind}, start, start + 1);
  }

  // Keeps the first fault only. The Error token goes behind the good tokens, past the cap in push,
  // so what came before it can still be read. The result is false so that an event can return it
  // directly and stop the parser.
  bool fail(Fault fault) {
    if (failed_) return false;
    failed_ = true;
    Token token{TokenKind::Error};
    token.error_kind = fault.kind;
    token.text = std::move(fault.message);
    token.error_position = position_at(text_, fault.offset);
    token.start = token.end = fault.offset;
    tokens_.push_back(std::move(token));
    return false;
  }

  // Works out from the text what a streaming reader would have said at the place
  // where nlohmann stopped; nlohmann's own error only serves as a last resort.
  Fault classify(const nlohmann::detail::exception& error) const {
    const std::size_t after = previous_end();
    if (!tokens_.empty()) {
      // Tested first: for [01] the digit would otherwise be reported as a missing comma.
      if (auto fault = leading_zero_fault(text_, tokens_.back())) return *fault;
    }
    std::size_t i = skip_space(text_, after);
    const TokenKind last = tokens_.empty() ? TokenKind::Null : tokens_.back().kind;
    const bool nothing_yet = tokens_.empty();
    // The last token and the innermost open container together tell which part of the grammar the
    // parser was in when it stopped.
    const bool in_object = !stack_.empty() && stack_.back() == TokenKind::BeginObject;
    const bool in_array = !stack_.empty() && stack_.back() == TokenKind::BeginArray;
    if (nothing_yet) return value_fault(text_, i);
    // A key is followed by a colon and a value. When the colon is there, the value must be what
    // failed.
    if (last == TokenKind::Key) {
      if (i >= text_.size()) return eof_fault(text_, "an object");
      if (text_[i] != ':') return Fault{ErrorKind::Syntax, "expected `:`", i};
      return value_fault(text_, skip_space(text_, i + 1));
    }
    // An immediate closing bracket would have been accepted, so the fault lies in the first
    // element.
    if (last == TokenKind::BeginArray) {
      if (i >= text_.size()) return eof_fault(text_, "a list");
      return value_fault(text_, i);
    }
    if (last == TokenKind::BeginObject) {
      if (i >= text_.size()) return eof_fault(text_, "an object");
      // A quote does start a key, so a fault inside that string is reported before the general
      // message.
      if (text_[i] == '"') {
        if (auto fault = string_fault(text_, i)) return *fault;
      }
      return Fault{ErrorKind::Syntax, "key must be a string", i};
    }
    // After a complete value inside a container.
    if (in_array) {
      if (i >= text_.size()) return eof_fault(text_, "a list");
      if (text_[i] != ',') return Fault{ErrorKind::Syntax, "expected `,` or `]`", i};
      i = skip_space(text_, i + 1);
      if (i >= text_.size()) return eof_fault(text_, "a value");
      if (text_[i] == ']') return Fault{ErrorKind::TrailingComma, "trailing comma", i};
      return value_fault(text_, i);
    }
    // Same order of tests as for lists, except that a key has to follow the comma.
    if (in_object) {
      if (i >= text_.size()) return eof_fault(text_, "an object");
      if (text_[i] != ',') return Fault{ErrorKind::Syntax, "expected `,` or `}`", i};
      i = skip_space(text_, i + 1);
      if (i >= text_.size()) return eof_fault(text_, "a value");
      if (text_[i] == '}') return Fault{ErrorKind::TrailingComma, "trailing comma", i};
      if (text_[i] == '"') {
        if (auto fault = string_fault(text_, i)) return *fault;
      }
      return Fault{ErrorKind::Syntax, "key must be a string", i};
    }
    // Reached only when a token has been recorded and no container is open.
    return Fault{ErrorKind::Syntax, error.what(), i};
  }

  // Only a view: the text has to outlive the tokeniser.
  std::string_view text_;
  std::size_t max_depth_;
  std::size_t max_values_;
  std::size_t depth_ = 0;
  // Begin kinds of the containers open now, innermost last. depth_ goes up and down with it, and
  // classify reads the top to choose between the list and object messages.
  std::vector<TokenKind> stack_;
  std::vector<Token> tokens_;
  bool failed_ = false;
};

// Gives a parsed value the token form a text would have, with the offsets left at kNoOffset.
// Members come in the container's own order: sorted by key for nlohmann::json, as inserted for
// ordered_json. The recursion goes as deep as the value does, so the callers test the depth first.
template <class Json>
void tokens_of(const Json& value, std::vector<Token>& out) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      out.push_back(Token{TokenKind::Null});
      break;
    case nlohmann::json::value_t::boolean: {
      Token token{TokenKind::Bool};
      token.boolean = value.template get<bool>();
      out.push_back(std::move(token));
      break;
    }
    case nlohmann::json::value_t::number_integer: {
      Token token{TokenKind::Signed};
      token.signed_value = value.template get<std::int64_t>();
      // Brings non-negative integers to one form. Left as Signed, a 5 would be refused by the
      // unsigned readers, which turn away every Signed token.
      if (token.signed_value >= 0) {
        token.kind = TokenKind::Unsigned;
        token.unsigned_value = static_cast<std::uint64_t>(token.signed_value);
      }
      out.push_back(std::move(token));
      break;
    }
    case nlohmann::json::value_t::number_unsigned: {
      Token token{TokenKind::Unsigned};
      token.unsigned_value = value.template get<std::uint64_t>();
      out.push_back(std::move(token));
      break;
    }
    case nlohmann::json::value_t::number_float: {
      Token token{TokenKind::Float};
      token.float_value = value.template get<double>();
      out.push_back(std::move(token));
      break;
    }
    case nlohmann::json::value_t::string: {
      Token token{TokenKind::String};
      token.text = value.template get<std::string>();
      out.push_back(std::move(token));
      break;
    }
    case nlohmann::json::value_t::array:
      out.push_back(Token{TokenKind::BeginArray});
      for (const auto& element : value) tokens_of(element, out);
      out.push_back(Token{TokenKind::EndArray});
      break;
    case nlohmann::json::value_t::object:
      out.push_back(Token{TokenKind::BeginObject});
      for (auto it = value.begin(); it != value.end(); ++it) {
        Token key{TokenKind::Key};
        key.text = it.key();
        out.push_back(std::move(key));
        tokens_of(it.value(), out);
      }
      out.push_back(Token{TokenKind::EndObject});
      break;
    // Binary and discarded values have no JSON form. The error surfaces when the reader gets to
    // this token, not before.
    default: {
      Token token{TokenKind::Error};
      token.error_kind = ErrorKind::InvalidType;
      token.text = "invalid type: binary data";
      out.push_back(std::move(token));
    }
  }
}

// Values are walked by recursion below: deeper ones are refused whole.
Token recursion_limit_token() {
  Token token{TokenKind::Error};
  token.error_kind = ErrorKind::RecursionLimit;
  token.text = "recursion limit exceeded";
  return token;
}

}  // namespace

// ---- The reader ----------------------------------------------------------------------

struct Reader::Impl {
  std::string text;  // empty and unused for parsed values
  bool has_text = false;
  // Filled while the Reader is made and not resized afterwards, so references to tokens stay valid
  // while the cursor moves on.
  std::vector<Token> tokens;
  std::size_t cursor = 0;
  // Only grows. A peek raises it to the start of the next token, a consume to the end of the token
  // taken; error_here and error_after_value rely on that difference.
  std::size_t index = 0;  // bytes consumed or peeked at, for positions

  const Token* current() const { return cursor < tokens.size() ? &tokens[cursor] : nullptr; }

  void note_peek() {
    if (const Token* token = current(); token && token->start != kNoOffset) index = std::max(index, token->start);
  }

  // Each token is consumed once: a text may be moved out of it.
  Token& consume() {
    // There is no bounds check here: the caller must have seen through peek or current that a
    // token is left.
    Token& token = tokens[cursor++];
    if (token.end != kNoOffset) index = std::max(index, token.end);
    return token;
  }

  std::optional<Position> position_of(std::size_t offset) const {
    // Parsed values have no text, so their errors carry no position.
    if (!has_text) return std::nullopt;
    return position_of_index(text, offset);
  }

  ReadError error_token(const Token& token) const {
    return ReadError{token.error_kind, token.text, has_text ? token.error_position : std::nullopt};
  }

  ReadError eof_error() const {
    return ReadError{ErrorKind::Eof, "EOF while parsing a value", position_of(text.size())};
  }
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Reader Reader::from_text(std::string_view text, std::size_t max_depth, std::size_t max_values) {
  auto impl = std::make_unique<Impl>();
  impl->text = std::string(text);
  impl->has_text = true;
  // The view points into the string owned by impl on the heap, which stays put when the pointer is
  // moved into the Reader.
  const std::string_view view = impl->text;
  Tokeniser tokeniser(view, max_depth, max_values);
  if (view.size() >= 3 && view.substr(0, 3) == "\xEF\xBB\xBF") {
    // nlohmann would skip a byte order mark; here it is not white space.
    Token token{TokenKind::Error};
    token.text = "expected value";
    token.error_position = position_at(view, 0);
    token.start = token.end = 0;
    impl->tokens.push_back(std::move(token));
    return Reader(std::move(impl));
  }
  // Parsing stops after the first value, so a fault behind it does not keep the value from being
  // read; finish judges the rest.
  nlohmann::json::sax_parse(view.begin(), view.end(), &tokeniser, nlohmann::json::input_format_t::json,
                            /*strict=*/false);
  tokeniser.finish_without_error();
  impl->tokens = std::move(tokeniser).take();
  return Reader(std::move(impl));
}

// Gives a reader on the value of one top-level member. The result is empty when the key is absent
// or when the text is not one complete object with nothing but white space behind it, so a fault
// in an unrelated member also leads to no reader.
std::optional<Reader> Reader::from_text_member(std::string_view text, std::string_view key, std::size_t max_depth) {
  Reader whole = from_text(text, max_depth);
  const std::vector<Token>& tokens = whole.impl_->tokens;
  if (tokens.empty() || tokens.front().kind != TokenKind::BeginObject) return std::nullopt;
  std::optional<std::pair<std::size_t, std::size_t>> found;  // [first, last) token of the value
  std::size_t i = 1;
  while (i < tokens.size() && tokens[i].kind == TokenKind::Key) {
    const std::size_t first = i + 1;
    std::size_t end = first;
    std::size_t depth = 0;
    // Finds the end of the value by counting containers. In {"a":[1,2],"b":3} the value of a
    // starts at token 2 and depth is back at 0 after token 5, so end is 6, the key b. A scalar
    // takes one round.
    do {
      if (end >= tokens.size() || tokens[end].kind == TokenKind::Error) return std::nullopt;
      const TokenKind kind = tokens[end].kind;
      if (kind == TokenKind::BeginArray || kind == TokenKind::BeginObject) ++depth;
      if (kind == TokenKind::EndArray || kind == TokenKind::EndObject) --depth;
      ++end;
    } while (depth > 0);
    // Overwriting lets the last of several equal keys win.
    if (tokens[i].text == key) found = std::pair{first, end};
    i = end;
  }
  // The closing brace has to be the last token, so an Error token where a key should stand gives
  // no reader either.
  if (i + 1 != tokens.size() || tokens[i].kind != TokenKind::EndObject || !found) return std::nullopt;
  if (auto after = skip_space(text, tokens[i].end); after < text.size()) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  impl->tokens.assign(
      std::make_move_iterator(whole.impl_->tokens.begin() + static_cast<std::ptrdiff_t>(found->first)),
      std::make_move_iterator(whole.impl_->tokens.begin() + static_cast<std::ptrdiff_t>(found->second)));
  // The new reader keeps no text, so offsets into the old one must not feed its index.
  for (Token& token : impl->tokens) token.start = token.end = kNoOffset;
  return Reader(std::move(impl));
}

// The depth is tested before tokens_of recurses; a value that is too deep gives a reader whose
// only token is the error. Tokens hold copies, so value need not outlive the reader.
Reader Reader::from_value(const nlohmann::json& value) {
  auto impl = std::make_unique<Impl>();
  if (json_depth::value_too_deep(value)) {
    impl->tokens.push_back(recursion_limit_token());
    return Reader(std::move(impl));
  }
  tokens_of(value, impl->tokens);
  return Reader(std::move(impl));
}

Reader Reader::from_value(const nlohmann::ordered_json& value) {
  auto impl = std::make_unique<Impl>();
  if (json_depth::value_too_deep(value)) {
    impl->tokens.push_back(recursion_limit_token());
    return Reader(std::move(impl));
  }
  tokens_of(value, impl->tokens);
  return Reader(std::move(impl));
}

// Consumes nothing. An Error token stays under the cursor, so repeated peeks report the same
// error. Keys show as String, like any other text.
Expected<Next> Reader::peek() {
  impl_->note_peek();
  const Token* token = impl_->current();
  if (token == nullptr) return Next::EndOfInput;
  switch (token->kind) {
    case TokenKind::Null:
      return Next::Null;
    case TokenKind::Bool:
      return Next::Bool;
    case TokenKind::Signed:
    case TokenKind::Unsigned:
      return Next::Integer;
    case TokenKind::Float:
      return Next::Float;
    case TokenKind::String:
      return Next::String;
    case TokenKind::Key:
      return Next::String;
    case TokenKind::BeginArray:
      return Next::Array;
    case TokenKind::EndArray:
      return Next::EndOfArray;
    case TokenKind::BeginObject:
      return Next::Object;
    case TokenKind::EndObject:
      return Next::EndOfObject;
    case TokenKind::Error:
      return tl::unexpected(impl_->error_token(*token));
  }
  return Next::EndOfInput;
}

// Complains that the next token has the wrong type. Faults of the text go first: an early end or
// an Error token is passed on in place of the type message.
ReadError Reader::invalid_type(std::string_view expected) {
  impl_->note_peek();
  const Token* token = impl_->current();
  if (token == nullptr) return impl_->eof_error();
  if (token->kind == TokenKind::Error) return impl_->error_token(*token);
  std::string found;
  if (token->kind == TokenKind::BeginArray || token->kind == TokenKind::BeginObject) {
    found = describe(*token);  // a container is not read: the error stands at its start
  } else {
    found = describe(impl_->consume());
  }
  // When the 1 in {"a":1} is read as a string, it is consumed, index becomes 6 and the column is
  // 6. With a list in its place index stays at the bracket's offset, 5, and so does the column.
  return ReadError{ErrorKind::InvalidType, fmt::format("invalid type: {}, expected {}", found, expected),
                   impl_->position_of(impl_->index)};
}

// Points at the byte that follows the index: after the key in {"x":1} is consumed, index is 4 and
// the column is 5, the colon. After a peek it is the first byte of the next token.
ReadError Reader::error_here(ErrorKind kind, std::string message) const {
  return ReadError{kind, std::move(message), impl_->position_of(std::min(impl_->index + 1, impl_->text.size()))};
}

// Points at the last byte consumed, which suits a complaint about a value that was just read.
ReadError Reader::error_after_value(ErrorKind kind, std::string message) const {
  return ReadError{kind, std::move(message), impl_->position_of(impl_->index)};
}

Expected<std::string> Reader::read_string(std::string_view expected) {
  auto next = peek();
  if (!next) return propagate(next);
  if (*next != Next::String) return tl::unexpected(invalid_type(expected));
  // The text can be moved out of the token because the cursor does not go back.
  return std::move(impl_->consume().text);
}

Expected<bool> Reader::read_bool(std::string_view expected) {
  auto next = peek();
  if (!next) return propagate(next);
  if (*next != Next::Bool) return tl::unexpected(invalid_type(expected));
  return impl_->consume().boolean;
}

namespace {

// Reads an integer of type Int, named `name` in messages ("u32").
template <class Int>
Expected<Int> read_integer(Reader& reader, Reader::Impl& impl, std::string_view name) {
  auto next = reader.peek();
  if (!next) return propagate(next);
  // A Float token is refused even when it is whole, so 1.0 does not pass as an integer.
  if (*next != Next::Integer) return tl::unexpected(reader.invalid_type(name));
  const Token& token = impl.consume();
  const auto out_of_range = [&] {
    return reader.error_after_value(ErrorKind::InvalidValue,
                                    fmt::format("invalid value: {}, expected {}", describe(token), name));
  };
  // An Unsigned token needs only the upper bound: 300 read as u8 exceeds 255 and is an invalid
  // value, not an invalid type.
  if (token.kind == TokenKind::Unsigned) {
    if (token.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return tl::unexpected(out_of_range());
    }
    return static_cast<Int>(token.unsigned_value);
  }
  // Unsigned targets refuse a Signed token outright. The range test is compiled only for signed
  // targets, whose limits fit into int64 without changing their value.
  if constexpr (std::is_unsigned_v<Int>) {
    return tl::unexpected(out_of_range());
  } else {
    if (token.signed_value < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        token.signed_value > static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
      return tl::unexpected(out_of_range());
    }
    return static_cast<Int>(token.signed_value);
  }
}

}  // namespace

Expected<std::int64_t> Reader::read_i64() { return read_integer<std::int64_t>(*this, *impl_, "i64"); }
Expected<std::int32_t> Reader::read_i32() { return read_integer<std::int32_t>(*this, *impl_, "i32"); }
Expected<std::uint64_t> Reader::read_u64() { return read_integer<std::uint64_t>(*this, *impl_, "u64"); }
Expected<std::uint32_t> Reader::read_u32() { return read_integer<std::uint32_t>(*this, *impl_, "u32"); }
Expected<std::uint8_t> Reader::read_u8() { return read_integer<std::uint8_t>(*this, *impl_, "u8"); }

// Integers are accepted as well. Beyond 2^53 they may be rounded: 9007199254740993 is read as
// 9007199254740992.
Expected<double> Reader::read_f64() {
  auto next = peek();
  if (!next) return propagate(next);
  if (*next != Next::Integer && *next != Next::Float) return tl::unexpected(invalid_type("f64"));
  const Token& token = impl_->consume();
  if (token.kind == TokenKind::Float) return token.float_value;
  if (token.kind == TokenKind::Signed) return static_cast<double>(token.signed_value);
  return static_cast<double>(token.unsigned_value);
}

// Consumes a null and gives true. Another value stays in place and gives false, so the caller can
// go on with the typed read for it.
Expected<bool> Reader::take_null() {
  auto next = peek();
  if (!next) return propagate(next);
  if (*next == Next::EndOfInput) return tl::unexpected(impl_->eof_error());
  if (*next != Next::Null) return false;
  impl_->consume();
  return true;
}

// Builds the whole value and drops it, so a fault inside a skipped member is still reported.
Status Reader::skip_value() {
  auto value = read_any();
  if (!value) return propagate(value);
  return {};
}

// Recurses once per nesting level; the depth limits applied when the tokens were made keep that
// bounded.
Expected<nlohmann::ordered_json> Reader::read_any() {
  auto next = peek();
  if (!next) return propagate(next);
  switch (*next) {
    // An end token here means that a value was asked for where the container is already over.
    case Next::EndOfInput:
    case Next::EndOfArray:
    case Next::EndOfObject:
      return tl::unexpected(impl_->eof_error());
    case Next::Array: {
      impl_->consume();
      nlohmann::ordered_json array = nlohmann::ordered_json::array();
      while (true) {
        auto more = has_next_element();
        if (!more) return propagate(more);
        if (!*more) break;
        auto element = read_any();
        if (!element) return element;
        array.push_back(std::move(*element));
      }
      // has_next_element only looked at the closing bracket; this takes it, so the cursor stands
      // behind the whole list.
      impl_->consume();
      return array;
    }
    case Next::Object: {
      impl_->consume();
      nlohmann::ordered_json object = nlohmann::ordered_json::object();
      while (true) {
        auto key = next_key();
        if (!key) return propagate(key);
        if (!*key) break;
        auto member = read_any();
        if (!member) return member;
        // For a repeated key the later value replaces the earlier one but keeps the earlier one's
        // place in the order.
        object[**key] = std::move(*member);
      }
      impl_->consume();
      return object;
    }
    default:
      break;
  }
  Token& token = impl_->consume();
  switch (token.kind) {
    case TokenKind::Null:
      return nlohmann::ordered_json(nullptr);
    case TokenKind::Bool:
      return nlohmann::ordered_json(token.boolean);
    case TokenKind::Signed:
      return nlohmann::ordered_json(token.signed_value);
    case TokenKind::Unsigned:
      return nlohmann::ordered_json(token.unsigned_value);
    case TokenKind::Float:
      return nlohmann::ordered_json(token.float_value);
    default:
      return nlohmann::ordered_json(std::move(token.text));
  }
}

Status Reader::begin_object(std::string_view expected) {
  auto next = peek();
  if (!next) return propagate(next);
  if (*next != Next::Object) return tl::unexpected(invalid_type(expected));
  impl_->consume();
  return {};
}

// Gives the next key, or an empty optional at the closing brace, which is left for end_object to
// take. The value of the key before must have been read by then; otherwise the token found is no
// key and the call fails.
Expected<std::optional<std::string>> Reader::next_key() {
  impl_->note_peek();
  const Token* token = impl_->current();
  if (token == nullptr) return tl::unexpected(impl_->eof_error());
  if (token->kind == TokenKind::Error) return tl::unexpected(impl_->error_token(*token));
  if (token->kind == TokenKind::EndObject) return std::optional<std::string>();
  if (token->kind != TokenKind::Key) return tl::unexpected(error_here(ErrorKind::Syntax, "key must be a string"));
  return std::optional<std::string>(std::move(impl_->consume().text));
}

Status Reader::end_object() {
  impl_->note_peek();
  const Token* token = impl_->current();
  if (token == nullptr) return tl::unexpected(impl_->eof_error());
  if (token->kind == TokenKind::Error) return tl::unexpected(impl_->error_token(*token));
  // Unread members are an error here; they are not skipped.
  if (token->kind != TokenKind::EndObject) {
    return tl::unexpected(error_here(ErrorKind::TrailingCharacters, "trailing characters"));
  }
  impl_->consume();
  return {};
}

Status Reader::begin_array(std::string_view expected) {
  auto next = peek();
  if (!next) return propagate(next);
  if (*next != Next::Array) return tl::unexpected(invalid_type(expected));
  impl_->consume();
  return {};
}

Expected<bool> Reader::has_next_element() {
  auto next = peek();
  if (!next) return propagate(next);
  if (*next == Next::EndOfInput) return tl::unexpected(impl_->eof_error());
  return *next != Next::EndOfArray;
}

Status Reader::end_array() {
  auto next = peek();
  if (!next) return propagate(next);
  if (*next == Next::EndOfInput) return tl::unexpected(impl_->eof_error());
  // Reached when elements are left over, as after a fixed number of reads from a longer list.
  if (*next != Next::EndOfArray)
    return tl::unexpected(error_here(ErrorKind::TrailingCharacters, "trailing characters"));
  impl_->consume();
  return {};
}

Status Reader::finish() {
  impl_->note_peek();
  // A token left over means that the value was not read to its end, unless it is an Error token,
  // whose own message then goes first.
  if (const Token* token = impl_->current()) {
    if (token->kind == TokenKind::Error) return tl::unexpected(impl_->error_token(*token));
    return tl::unexpected(error_here(ErrorKind::TrailingCharacters, "trailing characters"));
  }
  if (!impl_->has_text) return {};
  const std::string_view text = impl_->text;
  if (!impl_->tokens.empty()) {
    // For 01 the value 0 was read without trouble. Without this test the 1 would be reported as
    // trailing characters.
    if (auto fault = leading_zero_fault(text, impl_->tokens.back())) {
      return tl::unexpected(ReadError{fault->kind, fault->message, position_at(text, fault->offset)});
    }
  }
  // index now stands behind the last token consumed: for a text of 1, space, x it is 1, skip_space
  // gives 2 and the error names column 3.
  const std::size_t rest = skip_space(text, impl_->index);
  if (rest < text.size()) {
    return tl::unexpected(ReadError{ErrorKind::TrailingCharacters, "trailing characters", position_at(text, rest)});
  }
  return {};
}

// ---- Messages and records ------------------------------------------------------------

std::string ReadError::to_string() const {
  if (!position || position->line == 0) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

// The wording changes with the count: one name stands alone, two are joined by or, and three or
// more become a comma list after one of.
std::string expected_list(const std::vector<std::string_view>& keys) {
  if (keys.empty()) return "there are no fields";
  if (keys.size() == 1) return fmt::format("`{}`", keys[0]);
  if (keys.size() == 2) return fmt::format("`{}` or `{}`", keys[0], keys[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", keys[i]);
  }
  return out;
}

std::string message_missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string message_duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
std::string message_unknown_field(std::string_view key, const std::vector<std::string_view>& keys) {
  return fmt::format("unknown field `{}`, expected {}", key, expected_list(keys));
}
std::string message_unknown_variant(std::string_view word, const std::vector<std::string_view>& words) {
  return fmt::format("unknown variant `{}`, expected {}", word, expected_list(words));
}
std::string message_invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

// Reads one value as a record, either an object matched by key or, if the shape allows it, an
// array matched by order. read_field(i) has to consume exactly one value, or the walk loses its
// place. When an error is returned, some fields may already have been read.
Status read_struct(Reader& reader, const Shape& shape, const std::function<Status(std::size_t)>& read_field) {
  auto next = reader.peek();
  if (!next) return propagate(next);
  const std::size_t count = shape.fields.size();
  if (*next == Next::Array && shape.accept_array_form) {
    if (auto begun = reader.begin_array(shape.name); !begun) return begun;
    for (std::size_t i = 0; i < count; ++i) {
      auto more = reader.has_next_element();
      if (!more) return propagate(more);
      if (!*more) {
        // A short list passes if the shape allows it and only optional fields are missing;
        // read_field is not called for those. Otherwise the message gives the number found: one
        // element for two fields is invalid length 1.
        const bool rest_optional = std::all_of(shape.fields.begin() + static_cast<std::ptrdiff_t>(i),
                                               shape.fields.end(), [](const Field& field) { return !field.required; });
        if (shape.optional_tail_in_array && rest_optional) return reader.end_array();
        return tl::unexpected(reader.error_here(
            ErrorKind::InvalidLength,
            message_invalid_length(i, fmt::format("{} with {} element{}", shape.name, count, count == 1 ? "" : "s"))));
      }
      if (auto read = read_field(i); !read) return read;
    }
    // Refuses elements beyond the last field.
    return reader.end_array();
  }
  if (*next != Next::Object) return tl::unexpected(reader.invalid_type(shape.name));
  if (auto begun = reader.begin_object(shape.name); !begun) return begun;
  std::vector<bool> seen(count, false);
  while (true) {
    auto key = reader.next_key();
    if (!key) return propagate(key);
    if (!*key) break;
    // count stands for not found, since valid indexes end below it.
    std::size_t index = count;
    for (std::size_t i = 0; i < count; ++i) {
      const Field& field = shape.fields[i];
      // A key and its alias lead to the same index, so an object that uses both has a duplicate
      // field.
      if (**key == field.key || (!field.alias.empty() && **key == field.alias)) {
        index = i;
        break;
      }
    }
    if (index == count) {
      if (shape.unknown_keys == UnknownKeys::Ignore) {
        if (auto skipped = reader.skip_value(); !skipped) return skipped;
        continue;
      }
      // The shape can supply its own names for the message; the default list holds the main keys
      // without aliases.
      std::vector<std::string_view> listed = shape.listed_keys;
      if (listed.empty()) {
        for (const Field& field : shape.fields) listed.push_back(field.key);
      }
      return tl::unexpected(reader.error_here(ErrorKind::UnknownField, message_unknown_field(**key, listed)));
    }
    // Tested before read_field, so a repeated key cannot replace what the first one stored.
    if (seen[index]) {
      return tl::unexpected(
          reader.error_here(ErrorKind::DuplicateField, message_duplicate_field(shape.fields[index].key)));
    }
    seen[index] = true;
    if (auto read = read_field(index); !read) return read;
  }
  // Runs while the closing brace is still unread, so the error points at that brace. With several
  // fields missing, the first in the shape's order is named.
  for (std::size_t i = 0; i < count; ++i) {
    if (shape.fields[i].required && !seen[i]) {
      return tl::unexpected(reader.error_here(ErrorKind::MissingField, message_missing_field(shape.fields[i].key)));
    }
  }
  return reader.end_object();
}

}  // namespace tessaran::strict_json
