#pragma once

// File: plural.h
//
// CLDR cardinal plural selection for whole counts, with the rules of the shell's
// supported languages compiled in.
//
//   const std::string& text = select_cardinal_form("pl_PL", 5, copy.sync.status.attention);

#include <cstdint>
#include <string>
#include <string_view>

#include "i18n/copy_records.h"

namespace tessaran::i18n {

enum class CardinalCategory { Zero, One, Two, Few, Many, Other };

std::string_view cardinal_category_name(CardinalCategory category);

// The category of `count` under the rules of `locale_id` ("pt_BR" or "pt-BR"), found
// with locale fallback; `Other` for an id that is no well-formed locale identifier.
CardinalCategory cardinal_category(std::string_view locale_id, std::uint64_t count);

// The form of that category when it is not empty, else `other` (even if empty).
const std::string& select_cardinal_form(std::string_view locale_id, std::uint64_t count,
                                        const NativeCardinalForms& forms);

}  // namespace tessaran::i18n
