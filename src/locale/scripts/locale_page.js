(function () {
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
