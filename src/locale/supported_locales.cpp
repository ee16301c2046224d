/*
 * Builds the page script that applies a locale, by text substitution in a fixed script.
 * locale_injection_script fills in the locale through encode_locale_literal, which first checks it
 * against the supported list, and then fills in the mode. An unsupported locale ends the work
 * before any text is replaced.
 */
#include "locale/supported_locales.h"

#include <nlohmann/json.hpp>

#include "locale_page.js.h"

namespace tessaran::locale {

namespace {

// Runs in the product page. Every failure stays inside: the shell learns nothing back.
constexpr std::string_view kLocalePageScript = scripts::kLocalePageScript;

// The quotes belong to the token because the JSON literal brings its own; otherwise fr_FR would
// end up inside doubled quotes.
constexpr std::string_view kLocalePlaceholder = "\"__LOCALE__\"";
constexpr std::string_view kModePlaceholder = "__APPLY_MODE__";

// The token must not be empty, or the search would never advance. Inserted replacement text is not
// searched again.
std::string replace_all(std::string_view text, std::string_view token, std::string_view replacement) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t found = text.find(token, start);
    if (found == std::string_view::npos) break;
    out.append(text.substr(start, found - start));
    out.append(replacement);
    start = found + token.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace

Result<void> check_native_locale(std::string_view locale) {
  for (const auto supported : kSupportedLocales) {
    if (supported == locale) return {};
  }
  return fail(std::string(kUnsupportedLocale));
}

Result<std::string> encode_locale_literal(std::string_view script, std::string_view locale) {
  if (auto checked = check_native_locale(locale); !checked) return propagate(std::move(checked));
  const std::string literal = nlohmann::json(std::string(locale)).dump();
  return replace_all(script, kLocalePlaceholder, literal);
}

Result<std::string> locale_injection_script(std::string_view locale, LocaleApplyMode mode) {
  auto filled = encode_locale_literal(kLocalePageScript, locale);
  if (!filled) return filled;
  return replace_all(*filled, kModePlaceholder, mode == LocaleApplyMode::Live ? "live" : "page-load");
}

}  // namespace tessaran::locale
