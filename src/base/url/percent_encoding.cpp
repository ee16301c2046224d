/*
 * Percent-encodes and decodes bytes. The encode sets are folded at compile time into a table with
 * one byte per ASCII character and one bit per set, so testing a character takes one lookup and a
 * shift. Encoding goes through that test, while decoding looks only at hex digits.
 */
#include "base/url/percent_encoding.h"

#include <array>

namespace tessaran {
namespace {

// Bit n of kTable[c] says whether ASCII byte c is in set n.
constexpr std::array<std::string_view, 8> kExtraChars = {
    "",                                 // C0Control
    " \"<>`",                           // Fragment
    " \"#<>",                           // Query
    " \"#<>'",                          // SpecialQuery
    " \"#<>?^`{}",                      // Path
    " \"#<>?^`{}/:;=@[\\]|",            // Userinfo
    " \"#<>?^`{}/:;=@[\\]|$%&+,",       // Component
    " \"#<>?^`{}/:;=@[\\]|$%&+,!'()~",  // FormUrlencoded
};

// A string's position in kExtraChars becomes its bit number, and lookups shift by the enum value,
// so both lists must keep the same order. Eight sets fill the byte; a ninth needs a wider element
// type.
constexpr std::array<unsigned char, 128> build_table() {
  std::array<unsigned char, 128> table{};
  // All bits set puts the control characters in every set.
  for (int c = 0; c < 0x20; ++c) table[c] = 0xFF;
  table[0x7F] = 0xFF;
  for (std::size_t set = 0; set < kExtraChars.size(); ++set) {
    for (char c : kExtraChars[set]) table[static_cast<unsigned char>(c)] |= static_cast<unsigned char>(1u << set);
  }
  return table;
}

constexpr auto kTable = build_table();
constexpr char kHex[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool in_percent_encode_set(unsigned char byte, PercentEncodeSet set) {
  if (byte >= 0x80) return true;
  return (kTable[byte] >> static_cast<int>(set)) & 1u;
}

void percent_encode_into(std::string& out, std::string_view text, PercentEncodeSet set) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (in_percent_encode_set(byte, set)) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
}

std::string percent_encode(std::string_view text, PercentEncodeSet set) {
  std::string out;
  out.reserve(text.size());
  percent_encode_into(out, text, set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be there, so a "%4" at the end is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        // Decoded output is not scanned again: "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace tessaran
