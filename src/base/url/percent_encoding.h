// Percent-encoding and -decoding with the encode sets of the URL standard.
//
//   percent_encode("a b/c", PercentEncodeSet::Component)  // "a%20b%2Fc"
//   percent_decode("a%20b%zz")                           // "a b%zz"
//
// Both work on bytes: text is encoded as the UTF-8 it already is, and a
// decoded result may hold bytes that are not valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tessaran {

// From Query on, each set is the one before it plus the characters listed.
enum class PercentEncodeSet {
  C0Control,       // C0 controls and every byte above 0x7E
  Fragment,        // + space " < > `
  Query,           // C0Control + space " # < >
  SpecialQuery,    // Query + '
  Path,            // Query + ? ^ ` { }
  Userinfo,        // Path + / : ; = @ [ \ ] |
  Component,       // Userinfo + $ % & + ,
  FormUrlencoded,  // Component + ! ' ( ) ~
};

// True when `byte` is percent-encoded in `set`.
[[nodiscard]] bool in_percent_encode_set(unsigned char byte, PercentEncodeSet set);

// Appends `text` to `out`, percent-encoding (upper-case hex) every byte in `set`.
void percent_encode_into(std::string& out, std::string_view text, PercentEncodeSet set);

[[nodiscard]] std::string percent_encode(std::string_view text, PercentEncodeSet set);

// Decodes every `%XX` with two hex digits; any other `%` stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view text);

}  // namespace tessaran
