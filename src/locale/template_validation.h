#pragma once

// File: template_validation.h
//
// The checks every page-supplied native text passes before it is applied: 1 to 160
// characters and not blank, no control characters, each allowed placeholder exactly
// once and no other brace. The texts are tested in a fixed order, so the first bad
// text in that order is the one reported.

#include <array>
#include <span>
#include <string_view>

#include "base/result.h"
#include "i18n/i18n.h"

namespace tessaran::locale {

struct TemplatedText {
  std::string_view path;
  std::string_view placeholder;  // without braces
};

// The texts without placeholders, in the order they are tested.
extern const std::array<std::string_view, 101> kPlainCopyTexts;
// The texts with exactly one placeholder, in the order they are tested.
extern const std::array<TemplatedText, 10> kTemplatedCopyTexts;
// The plural groups; every form that is tested holds {count} once.
extern const std::array<std::string_view, 2> kCardinalCopyGroups;

// Tests one text; `key` is used only in messages, `allowed` are placeholder names
// without braces ("appName").
[[nodiscard]] Result<void> validate_copy_template(std::string_view key, std::string_view text,
                                                  std::span<const std::string_view> allowed);

// Empty forms other than `other` are skipped; `other` is always tested.
[[nodiscard]] Result<void> validate_cardinal_forms(std::string_view key, const i18n::NativeCardinalForms& forms);

// Every text of a copy, plain texts first, then templated ones, then plural groups.
[[nodiscard]] Result<void> validate_native_copy(const i18n::NativeShellTranslations& copy);

}  // namespace tessaran::locale
