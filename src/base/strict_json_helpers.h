#pragma once

// Small readers shared by the state files' strict loaders.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/strict_json.h"

namespace tessaran::strict_json {

template <class T>
Status store(T& slot, Expected<T> value) {
  if (!value) return propagate(std::move(value));
  slot = std::move(*value);
  return {};
}

// A string, or null for none.
inline Status read_optional_string(Reader& reader, std::optional<std::string>& slot) {
  auto null = reader.take_null();
  if (!null) return propagate(null);
  if (*null) {
    slot.reset();
    return {};
  }
  return assign(slot, reader.read_string());
}

// Reads a string naming one of `names`; gives its index.
template <std::size_t N>
Expected<std::size_t> read_variant(Reader& reader, const std::array<std::string_view, N>& names) {
  auto word = reader.read_string("a variant name");
  if (!word) return propagate(word);
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == *word) return i;
  }
  const std::vector<std::string_view> listed(names.begin(), names.end());
  return tl::unexpected(reader.error_after_value(ErrorKind::UnknownVariant, message_unknown_variant(*word, listed)));
}

// The whole text read: the value, or the first fault as text.
template <class T>
Result<T> finish_read(Reader& reader, Status status, T value) {
  if (status) status = reader.finish();
  if (!status) return fail(status.error().to_string());
  return value;
}

}  // namespace tessaran::strict_json
