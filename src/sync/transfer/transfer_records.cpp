/*
 * Reads a JSON value as a signed 64-bit integer, from a number or from decimal text, and gives
 * none instead of wrapping or rounding.
 */
#include "sync/transfer/transfer_records.h"

#include <charconv>
#include <string_view>

namespace tessaran::sync {
namespace {

std::optional<std::int64_t> text_as_i64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars accepts "-" but not "+". The digit check above has already refused "+-5", which
  // would otherwise pass as -5 here.
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <class Json>
std::optional<std::int64_t> as_i64(const Json& value) {
  // Must come first: is_number_integer is also true for unsigned numbers, and one above INT64_MAX
  // would wrap to a negative value.
  if (value.is_number_unsigned()) {
    const auto number = value.template get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.template get<std::int64_t>();
  if (value.is_string()) return text_as_i64(value.template get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> json_value_as_i64(const nlohmann::ordered_json& value) { return as_i64(value); }

}  // namespace tessaran::sync
