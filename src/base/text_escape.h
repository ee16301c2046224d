#pragma once

// Text written so that its reader sees every byte: one escaper, in the spellings
// its readers expect. Bytes of 0x80 and above are never escaped, so UTF-8 (valid
// or not) passes as it is.

#include <string>
#include <string_view>

namespace tessaran {

enum class EscapeStyle {
  // A JSON string's content: \" \\ \b \f \n \r \t, other control characters \u00xx.
  Json,
  // The quoted form our logs and error texts use: \" \\ \n \r \t \0, other control
  // characters and DEL \u{x} (shortest hex).
  Debug,
  // Only the control characters, for a log line: \n \r \t, the others and DEL
  // \u{xxxx}; quotes and backslashes stay as they are.
  Controls,
};

void append_escaped(std::string& out, std::string_view text, EscapeStyle style);
std::string escaped(std::string_view text, EscapeStyle style);
// The escaped text between double quotes.
std::string quoted(std::string_view text, EscapeStyle style);

}  // namespace tessaran
