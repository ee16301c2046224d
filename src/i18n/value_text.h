#pragma once

// Words for a value found where another was expected, shared by both catalog readers:
// "string \"a\\\"b\"", "floating point `1.5`".

#include <string>
#include <string_view>

namespace tessaran::i18n {

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string quote_for_message(std::string_view text);

// The shortest form that reads back to the same number, with ".0" when it would
// otherwise look like an integer.
std::string format_float_for_message(double value);

}  // namespace tessaran::i18n
