/*
 * Copies text while replacing the bytes a style does not leave bare. One test decides whether a
 * byte is escaped, a lookup then gives its short spelling, and a byte without one becomes a hex
 * escape. The forms that return a string run the same appending loop.
 */
#include "base/text_escape.h"

#include <fmt/format.h>

namespace tessaran {
namespace {

// What `style` writes for `c`, or nothing when it stays as it is.
std::string_view short_form(unsigned char c, EscapeStyle style) {
  switch (c) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '"':
      return style == EscapeStyle::Controls ? std::string_view() : "\\\"";
    case '\\':
      return style == EscapeStyle::Controls ? std::string_view() : "\\\\";
    case '\b':
      return style == EscapeStyle::Json ? "\\b" : std::string_view();
    case '\f':
      return style == EscapeStyle::Json ? "\\f" : std::string_view();
    case '\0':
      return style == EscapeStyle::Debug ? "\\0" : std::string_view();
    default:
      return {};
  }
}

// Must be asked before short_form, whose empty answer can also mean a byte that needs the hex
// form, such as backspace in Debug.
bool escapes(unsigned char c, EscapeStyle style) {
  if (c < 0x20) return true;
  if (c == 0x7f) return style != EscapeStyle::Json;
  return (c == '"' || c == '\\') && style != EscapeStyle::Controls;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, EscapeStyle style) {
  // Start of the bytes not yet copied. For a, newline, b, the newline at i = 1 flushes a and sets
  // run to 2; b is appended after the loop.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!escapes(c, style)) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (const std::string_view shown = short_form(c, style); !shown.empty()) {
      out += shown;
    } else if (style == EscapeStyle::Json) {
      out += fmt::format("\\u{:04x}", c);
    } else if (style == EscapeStyle::Debug) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += fmt::format("\\u{{{:04x}}}", c);
    }
  }
  out.append(text.data() + run, text.size() - run);
}

std::string escaped(std::string_view text, EscapeStyle style) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, style);
  return out;
}

std::string quoted(std::string_view text, EscapeStyle style) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped(out, text, style);
  out += '"';
  return out;
}

}  // namespace tessaran
