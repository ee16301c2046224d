#pragma once

// The character and length tests a blank-tab report's fields must pass. Pure, no
// allocation. Note the sense of each result.

#include <optional>
#include <string_view>

namespace tessaran::feedback {

// True when a byte is not [A-Za-z0-9_-] (with `allow_dot`, also not "."). Empty: false.
bool has_invalid_token_char(std::string_view text, bool allow_dot);
// False for absent, "hidden" and "visible"; true for every other text.
bool is_unknown_visibility(std::optional<std::string_view> text);
// Absent, or 1 to 40 dotted-token characters.
bool is_bounded_dotted_token(std::optional<std::string_view> text);
// Absent, or 1 to 20 token characters.
bool is_bounded_token(std::optional<std::string_view> text);
// 1 to `max_bytes` token characters (reason: 64, route_kind: 40).
bool is_required_token(std::string_view text, std::size_t max_bytes);

}  // namespace tessaran::feedback
