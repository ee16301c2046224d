#include "locale/supported_locales.h"

#include <nlohmann/json.hpp>

namespace tessaran::locale {

namespace {

// Runs in the product page. Every failure stays inside: the shell learns nothing back.
constexpr std::string_view kLocalePageScript = R"js((function () {
  var supportedLocales = new Set([
    "en_US", "es_ES", "zh_HK", "nl_NL", "fr_FR", "de_DE", "it_IT", "ja_JP", "ko_KR",
    "pl_PL", "pt_BR", "ru_RU", "hi_IN", "cs_CZ", "da_DK", "fi_FI", "nb_NO", "sv_SE",
    "tr_TR", "id_ID", "vi_VN", "th_TH", "zh_CN", "ms_MY", "uk_UA", "tl_PH"
  ]);
  var pathLocales = new Map([
    ["es", "es_ES"], ["br", "pt_BR"], ["de", "de_DE"], ["fr", "fr_FR"], ["it", "it_IT"],
    ["jp", "ja_JP"], ["kr", "ko_KR"], ["pl", "pl_PL"], ["zh", "zh_HK"], ["nl", "nl_NL"],
    ["in", "hi_IN"], ["cz", "cs_CZ"], ["dk", "da_DK"], ["fi", "fi_FI"], ["no", "nb_NO"],
    ["se", "sv_SE"], ["ru", "ru_RU"], ["tr", "tr_TR"], ["idn", "id_ID"], ["vn", "vi_VN"],
    ["th", "th_TH"], ["cn", "zh_CN"], ["ms", "ms_MY"], ["ua", "uk_UA"], ["ph", "tl_PH"]
  ]);
  var requestedLocale = "__LOCALE__";
  var applyMode = "__APPLY_MODE__";
  var pathLocale = null;
  if (applyMode === "page-load") {
    var segment = "";
    try {
      segment = String(window.location.pathname || "").split("/")[1] || "";
    } catch (error) {
      segment = "";
    }
    if (pathLocales.has(segment)) pathLocale = pathLocales.get(segment);
  }
  var locale = pathLocale !== null ? pathLocale : requestedLocale;
  if (!supportedLocales.has(locale)) return;
  try {
    window.localStorage.setItem("tessaran.desktop.locale", locale);
  } catch (error) {
    // Storage may be unavailable; the page still gets the locale below.
  }
  var bridge = window.__tessaranDesktopLocale;
  if (bridge === null || bridge === undefined) bridge = {};
  bridge.locale = locale;
  window.__tessaranDesktopLocale = bridge;
  if (bridge.applyLocale !== null && bridge.applyLocale !== undefined) {
    try {
      Promise.resolve(bridge.applyLocale(locale)).catch(function () {});
    } catch (error) {
      // The page's own failure is the page's to report.
    }
  }
})();
)js";

constexpr std::string_view kLocalePlaceholder = "\"__LOCALE__\"";
constexpr std::string_view kModePlaceholder = "__APPLY_MODE__";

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
  if (auto checked = check_native_locale(locale); !checked) return tl::unexpected(std::move(checked.error()));
  const std::string literal = nlohmann::json(std::string(locale)).dump();
  return replace_all(script, kLocalePlaceholder, literal);
}

Result<std::string> locale_injection_script(std::string_view locale, LocaleApplyMode mode) {
  auto filled = encode_locale_literal(kLocalePageScript, locale);
  if (!filled) return filled;
  return replace_all(*filled, kModePlaceholder, mode == LocaleApplyMode::Live ? "live" : "page-load");
}

}  // namespace tessaran::locale
