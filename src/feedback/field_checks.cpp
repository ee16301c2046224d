/*
 * Tests text fields against a small ASCII alphabet and a byte limit; the bounded checks accept an
 * absent field, the required one has no absent case.
 */
#include "feedback/field_checks.h"

namespace tessaran::feedback {
namespace {

constexpr std::size_t kDottedTokenMax = 40;
constexpr std::size_t kTokenMax = 20;

// Explicit ranges do not depend on the locale; bytes of non-ASCII characters match none of them,
// whether char is signed or not.
constexpr bool is_token_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool has_invalid_token_char(std::string_view text, bool allow_dot) {
  for (const char c : text) {
    if (!is_token_byte(c) && !(allow_dot && c == '.')) return true;
  }
  return false;
}

bool is_unknown_visibility(std::optional<std::string_view> text) {
  return text && *text != "hidden" && *text != "visible";
}

bool is_bounded_dotted_token(std::optional<std::string_view> text) {
  if (!text) return true;
  // The scan finds nothing wrong with empty text, so emptiness is refused here.
  if (text->empty() || text->size() > kDottedTokenMax) return false;
  return !has_invalid_token_char(*text, true);
}

bool is_bounded_token(std::optional<std::string_view> text) {
  if (!text) return true;
  if (text->empty() || text->size() > kTokenMax) return false;
  return !has_invalid_token_char(*text, false);
}

bool is_required_token(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  return !has_invalid_token_char(text, false);
}

}  // namespace tessaran::feedback
