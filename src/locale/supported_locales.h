#pragma once

// File: supported_locales.h
//
// The 26 locales the native shell supports, and the locale page script that tells a
// product page which locale to show. Locale ids only ever reach a script after they
// matched the table exactly, so no page-supplied text is spliced into script text.
//
//   auto script = locale_injection_script("fr_FR", LocaleApplyMode::PageLoad);
//   if (script) webview.eval(*script);

#include <array>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessaran::locale {

inline constexpr std::array<std::string_view, 26> kSupportedLocales{
    "en_US", "es_ES", "zh_HK", "nl_NL", "fr_FR", "de_DE", "it_IT", "ja_JP", "ko_KR", "pl_PL", "pt_BR", "ru_RU", "hi_IN",
    "cs_CZ", "da_DK", "fi_FI", "nb_NO", "sv_SE", "tr_TR", "id_ID", "vi_VN", "th_TH", "zh_CN", "ms_MY", "uk_UA", "tl_PH",
};

struct PathLocale {
  std::string_view prefix;  // first segment of a product page's path
  std::string_view locale;
};

inline constexpr std::array<PathLocale, 25> kPathLocales{{
    {"es", "es_ES"}, {"br", "pt_BR"}, {"de", "de_DE"}, {"fr", "fr_FR"},  {"it", "it_IT"},
    {"jp", "ja_JP"}, {"kr", "ko_KR"}, {"pl", "pl_PL"}, {"zh", "zh_HK"},  {"nl", "nl_NL"},
    {"in", "hi_IN"}, {"cz", "cs_CZ"}, {"dk", "da_DK"}, {"fi", "fi_FI"},  {"no", "nb_NO"},
    {"se", "sv_SE"}, {"ru", "ru_RU"}, {"tr", "tr_TR"}, {"idn", "id_ID"}, {"vn", "vi_VN"},
    {"th", "th_TH"}, {"cn", "zh_CN"}, {"ms", "ms_MY"}, {"ua", "uk_UA"},  {"ph", "tl_PH"},
}};

inline constexpr std::string_view kUnsupportedLocale = "The native locale is unsupported or noncanonical";

enum class LocaleApplyMode { Live, PageLoad };

// Success when `locale` is byte for byte one of the 26 ids; no trimming or case folding.
[[nodiscard]] Result<void> check_native_locale(std::string_view locale);

// `script` with every `"__LOCALE__"` (quotes included) replaced by the locale as a JSON
// string literal.
[[nodiscard]] Result<std::string> encode_locale_literal(std::string_view script, std::string_view locale);

// The locale page script for `locale` in `mode`.
[[nodiscard]] Result<std::string> locale_injection_script(std::string_view locale, LocaleApplyMode mode);

}  // namespace tessaran::locale
