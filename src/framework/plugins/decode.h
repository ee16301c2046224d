#pragma once

// Argument helpers the plugins share, on top of the framework's decoders: fields of an
// options object and the few value kinds the core decoders do not cover.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/ipc.h"

namespace tessaran::framework::plugins::detail {

// A signed 32-bit integer, with the reader's texts.
Result<std::int32_t> decode_i32(const Json& value);

// One of `variants` (a unit enum written as its name), else
// "unknown variant `x`, expected one of `a`, `b`".
Result<std::string> decode_variant(const Json& value, std::initializer_list<std::string_view> variants);

// An optional field of the object argument `key` of `call`: absent or null give
// nothing; a value of the wrong kind gives the invalid-args text for `key`.
template <class T>
Result<std::optional<T>> optional_field(const Invoke& call, std::string_view key, const Json& object,
                                        std::string_view field) {
  auto it = object.find(std::string(field));
  if (it == object.end() || it->is_null()) return std::optional<T>{};
  auto decoded = ArgDecoder<T>::decode(*it);
  if (!decoded) return fail(invalid_args_text(key, call.command(), decoded.error()));
  return std::optional<T>(std::move(*decoded));
}

// A required field of the object argument `key`: "missing field `x`" when absent.
template <class T>
Result<T> required_field(const Invoke& call, std::string_view key, const Json& object, std::string_view field) {
  auto it = object.find(std::string(field));
  if (it == object.end()) {
    return fail(invalid_args_text(key, call.command(), fmt::format("missing field `{}`", field)));
  }
  auto decoded = ArgDecoder<T>::decode(*it);
  if (!decoded) return fail(invalid_args_text(key, call.command(), decoded.error()));
  return decoded;
}

// The object argument `key` (required): anything but an object is refused.
Result<Json> object_arg(const Invoke& call, std::string_view key);
// The object argument `key` (optional): absent or null give an empty object.
Result<Json> optional_object_arg(const Invoke& call, std::string_view key);

}  // namespace tessaran::framework::plugins::detail
