#pragma once

// UTF-8 helpers: validation, cutting on scalar-value or byte limits without
// splitting a character, the Unicode White_Space set, and lower-casing (ASCII-only, or
// full Unicode).
//
//   std::string_view title = utf8::truncate_to_scalars(text, 120);
//   for (std::string_view word : utf8::split_white_space(line)) { ... }
//
// Functions that take text assume valid UTF-8 unless they say otherwise; on
// invalid input they never read out of bounds, and treat each bad byte as one unit.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaran::utf8 {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool is_valid(std::string_view text);

// The length of the longest valid prefix (equals text.size() for valid text).
std::size_t valid_prefix_length(std::string_view text);

// Invalid sequences replaced by U+FFFD, one per maximal bad subpart.
std::string to_valid_lossy(std::string_view text);

// Decodes the scalar value at `pos` and advances `pos` past it. Gives nothing at the
// end of the text; an invalid byte gives U+FFFD and advances by one.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `scalar` (U+FFFD for a surrogate or out-of-range value).
void append_scalar(std::string& out, char32_t scalar);

// Number of scalar values (characters).
std::size_t count_scalars(std::string_view text);

// True when `index` is 0, text.size(), or the start of a character.
bool is_char_boundary(std::string_view text, std::size_t index);

// The first `max_scalars` characters (the whole text when it has fewer).
std::string_view truncate_to_scalars(std::string_view text, std::size_t max_scalars);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_to_bytes(std::string_view text, std::size_t max_bytes);

// Unicode White_Space: U+0009–U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t scalar);

// The text without leading / trailing / both White_Space.
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
std::string_view trim_white_space(std::string_view text);

// The maximal runs of non-White_Space characters, in order; never an empty word.
std::vector<std::string_view> split_white_space(std::string_view text);

// A–Z to a–z; every other byte unchanged.
std::string to_ascii_lowercase(std::string_view text);
// Full Unicode lower-casing (the root locale's, so no language's special rules); invalid
// sequences become U+FFFD first.
std::string to_lowercase(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace tessaran::utf8
