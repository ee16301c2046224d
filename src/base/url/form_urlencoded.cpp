/*
 * Splits form text into name/value pairs and joins such pairs again. Parsing cuts the input at its
 * separators first and only then undoes '+' and %XX in each name and value, so an encoded '&' or
 * '=' stays plain text. Decoded bytes pass through the UTF-8 repair last, because decoding can
 * produce any byte. Serializing appends byte by byte to one output string.
 */
#include "base/url/form_urlencoded.h"

#include "base/url/percent_encoding.h"

namespace tessaran {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string decode_component(std::string_view raw) {
  std::string plus_as_space(raw);
  // This must come before decoding: an encoded plus is still "%2B" here and later becomes a real
  // '+'.
  for (char& c : plus_as_space) {
    if (c == '+') c = ' ';
  }
  return utf8_with_replacement(percent_decode(plus_as_space));
}

void serialize_component(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == ' ') {
      out += '+';
    } else {
      percent_encode_into(out, std::string_view(&c, 1), PercentEncodeSet::FormUrlencoded);
    }
  }
}

}  // namespace

std::string utf8_with_replacement(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t needed = 0;
  std::size_t seen = 0;
  std::size_t start = 0;
  // Bounds for the next continuation byte, narrowed by some lead bytes for one byte only. E0 and
  // F0 raise the lower bound to refuse overlong forms, ED keeps surrogates out, and F4 stops at
  // U+10FFFF.
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      if (b <= 0x7F) {
        out += static_cast<char>(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
      } else {
        out += kReplacement;
      }
      start = i;
      continue;
    }
    if (b < lower || b > upper) {
      // The bad byte ends the sequence and is looked at again on its own.
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      out += kReplacement;
      // Example: E2 82 41 gives one U+FFFD and then 'A'.
      --i;
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    if (++seen == needed) {
      out.append(bytes.substr(start, needed + 1));
      needed = seen = 0;
    }
  }
  // Input that ends inside a sequence gets one U+FFFD for the cut-off part.
  if (needed != 0) out += kReplacement;
  return out;
}

FormPairs form_urlencoded_parse(std::string_view input) {
  FormPairs pairs;
  while (!input.empty()) {
    std::size_t amp = input.find('&');
    std::string_view piece = input.substr(0, amp);
    input = amp == std::string_view::npos ? std::string_view() : input.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(decode_component(name), decode_component(value));
  }
  return pairs;
}

std::string form_urlencoded_serialize(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each written pair leaves at least a '=', so an empty string here means no pair came before.
    if (!out.empty()) out += '&';
    serialize_component(out, name);
    out += '=';
    serialize_component(out, value);
  }
  return out;
}

}  // namespace tessaran
