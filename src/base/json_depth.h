#pragma once

// A fixed nesting limit for JSON that comes from outside (API answers, bridge messages,
// state files, page payloads). nlohmann parses without recursion, but copying, printing,
// comparing and the record readers recurse once per level, so a deep enough text would
// overflow the stack: such text is refused before anything walks or copies it.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/expected.h"

namespace tessaran::json_depth {

inline constexpr std::size_t kLimit = 256;

// Whether arrays and objects in `text` nest deeper than `limit` levels (a top-level
// array is one level). Brackets inside strings do not count; malformed text is left
// to the parser. Scans without recursion.
bool text_too_deep(std::string_view text, std::size_t limit = kLimit);

// The same for a parsed value, walked without recursion.
bool value_too_deep(const nlohmann::json& value, std::size_t limit = kLimit);
bool value_too_deep(const nlohmann::ordered_json& value, std::size_t limit = kLimit);

// The one way JSON text becomes a value in this program (scripts/check-json refuses any
// other parse): a discarded value when the text is malformed or nests deeper than `limit`.
template <class Json = nlohmann::json>
Json parse_bounded(std::string_view text, std::size_t limit = kLimit);

// The same with the reason it failed: "recursion limit exceeded", or the parser's own
// text ("[json.exception.parse_error.101] parse error at line 1, column 2: ...").
template <class Json = nlohmann::json>
Expected<Json, std::string> parse_bounded_or_error(std::string_view text, std::size_t limit = kLimit);

extern template nlohmann::json parse_bounded<nlohmann::json>(std::string_view, std::size_t);
extern template nlohmann::ordered_json parse_bounded<nlohmann::ordered_json>(std::string_view, std::size_t);
extern template Expected<nlohmann::json, std::string> parse_bounded_or_error<nlohmann::json>(std::string_view,
                                                                                             std::size_t);
extern template Expected<nlohmann::ordered_json, std::string> parse_bounded_or_error<nlohmann::ordered_json>(
    std::string_view, std::size_t);

}  // namespace tessaran::json_depth
