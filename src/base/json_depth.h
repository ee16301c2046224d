#pragma once

// A fixed nesting limit for JSON that comes from outside (API answers, bridge messages,
// state files, page payloads). nlohmann parses without recursion, but copying, printing,
// comparing and the record readers recurse once per level, so a deep enough text would
// overflow the stack: such text is refused before anything walks or copies it.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessaran::json_depth {

inline constexpr std::size_t kLimit = 256;

// Whether arrays and objects in `text` nest deeper than `limit` levels (a top-level
// array is one level). Brackets inside strings do not count; malformed text is left
// to the parser. Scans without recursion.
bool text_too_deep(std::string_view text, std::size_t limit = kLimit);

// The same for a parsed value, walked without recursion.
bool value_too_deep(const nlohmann::json& value, std::size_t limit = kLimit);
bool value_too_deep(const nlohmann::ordered_json& value, std::size_t limit = kLimit);

// Parses outside JSON; a discarded value when the text is malformed or too deep.
nlohmann::json parse_bounded(std::string_view text, std::size_t limit = kLimit);

}  // namespace tessaran::json_depth
