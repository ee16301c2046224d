#pragma once

// File: set_shell_locale.h
//
// The reading and checking half of the `set_shell_locale` command: its arguments are
// read in order (`locale`, then the whole `copy`), then the locale is tested and every
// text validated. The result is the pair the main-thread application makes current.
//
//   auto next = read_and_validate_shell_locale(args);
//   if (!next) return fail(next.error());   // the text the page's call is rejected with

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "i18n/i18n.h"

namespace tessaran::locale {

// The `copy` argument read strictly as NativeShellTranslations. The error is the
// reading's own message, without the command's argument prefix.
[[nodiscard]] Result<i18n::NativeShellTranslations> read_page_copy(const nlohmann::json& args);

// Steps up to the hand-over: the validated locale and copy, or the call's error text.
[[nodiscard]] Result<i18n::NativeCopySnapshot> read_and_validate_shell_locale(const nlohmann::json& args);

}  // namespace tessaran::locale
