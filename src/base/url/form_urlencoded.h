// The application/x-www-form-urlencoded parser and serializer of the URL standard.
//
//   form_urlencoded_parse("a=1+2&b=%C3%A9&&c")   // {{"a","1 2"}, {"b","é"}, {"c",""}}
//   form_urlencoded_serialize({{"q", "a b&c"}})  // "q=a+b%26c"
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaran {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Splits on '&' (empty pieces are skipped) and the first '=', turns '+' into
// a space, percent-decodes, and replaces invalid UTF-8 with U+FFFD. Never fails.
[[nodiscard]] FormPairs form_urlencoded_parse(std::string_view input);

// Joins the pairs as name=value with '&': ASCII letters, digits and * - . _
// stay, a space becomes '+', every other byte becomes %XX.
[[nodiscard]] std::string form_urlencoded_serialize(const FormPairs& pairs);

// Replaces every ill-formed UTF-8 sequence with U+FFFD, as a UTF-8 decoder
// with replacement does (each maximal bad subpart becomes one U+FFFD).
[[nodiscard]] std::string utf8_with_replacement(std::string_view bytes);

}  // namespace tessaran
