#pragma once

// The text forms of a UUID that a page or a URL may carry.

#include <algorithm>
#include <cctype>
#include <string_view>

namespace tessaran {

// Whether `text` is a UUID in one of the standard forms: 32 hexadecimal digits, the
// hyphenated 8-4-4-4-12 form, that form in braces, or "urn:uuid:" and that form; either
// letter case. Only validates: lookups use the text as given.
inline bool is_uuid_text(std::string_view text) {
  const auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  const auto hyphenated = [&](std::string_view form) {
    if (form.size() != 36) return false;
    for (std::size_t i = 0; i < form.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? form[i] != '-' : !is_hex(form[i])) return false;
    }
    return true;
  };
  const auto urn = [](std::string_view form) {
    constexpr std::string_view prefix = "urn:uuid:";
    if (form.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(form[i])) != prefix[i]) return false;
    }
    return true;
  };
  if (text.size() == 32) return std::all_of(text.begin(), text.end(), is_hex);
  if (text.size() == 36) return hyphenated(text);
  if (text.size() == 38) return text.front() == '{' && text.back() == '}' && hyphenated(text.substr(1, 36));
  if (text.size() == 45) return urn(text) && hyphenated(text.substr(9));
  return false;
}

}  // namespace tessaran
