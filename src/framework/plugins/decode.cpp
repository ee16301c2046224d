/*
 * Turns JSON call arguments into checked values and yields a readable error text on a mismatch.
 * The first two functions judge one bare value, with no knowledge of the argument it came from;
 * the last two fetch an argument of the call by key and insist on an object.
 */
#include "framework/plugins/decode.h"

#include <limits>

#include <fmt/format.h>

namespace tessaran::framework::plugins::detail {

Result<std::int32_t> decode_i32(const Json& value) {
  // Tested before the signed case and compared in 64 unsigned bits: read as int64,
  // 18446744073709551615 would become -1 and pass the range check below. So 2147483647 is accepted
  // and 2147483648 refused.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return fail(invalid_value_reason(value, "i32"));
    }
    return static_cast<std::int32_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
      return fail(invalid_value_reason(value, "i32"));
    }
    return static_cast<std::int32_t>(number);
  }
  // Fractional numbers end here too, so 1.0 is a type error.
  return fail(invalid_type_reason(value, "i32"));
}

Result<std::string> decode_variant(const Json& value, std::initializer_list<std::string_view> variants) {
  std::string expected;
  for (auto variant : variants) {
    if (!expected.empty()) expected += ", ";
    expected += fmt::format("`{}`", variant);
  }
  if (!value.is_string()) return fail(invalid_type_reason(value, "a string"));
  auto text = value.get<std::string>();
  for (auto variant : variants) {
    if (text == variant) return text;
  }
  return fail(fmt::format("unknown variant `{}`, expected one of {}", text, expected));
}

Result<Json> object_arg(const Invoke& call, std::string_view key) {
  return call.arg_with<Json>(key, [](const Json& value) -> Result<Json> {
    if (!value.is_object()) return fail(invalid_type_reason(value, "a map"));
    return value;
  });
}

Result<Json> optional_object_arg(const Invoke& call, std::string_view key) {
  auto value = call.optional_arg<Json>(key);
  if (!value) return fail(std::move(value.error()));
  if (!*value) return Json::object();
  // This check runs after optional_arg has returned, so the key and command are added to the text
  // here.
  if (!(*value)->is_object())
    return fail(invalid_args_text(key, call.command(), invalid_type_reason(**value, "a map")));
  return std::move(**value);
}

}  // namespace tessaran::framework::plugins::detail
