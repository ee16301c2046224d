/*
 * Turns strings and floating-point values into the words used for them in messages.
 */
#include "i18n/value_text.h"

#include <charconv>
#include <cmath>

#include "base/text_escape.h"

namespace tessaran::i18n {

std::string quote_for_message(std::string_view text) { return quoted(text, EscapeStyle::Debug); }

std::string format_float_for_message(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // Infinity and NaN have returned by now, so a missing dot and exponent means whole digits: 3.0
  // prints as "3" and becomes "3.0".
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace tessaran::i18n
