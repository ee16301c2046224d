(function () {
  var SUPPORTED = [
    "en_US", "es_ES", "zh_HK", "nl_NL", "fr_FR", "de_DE", "it_IT", "ja_JP", "ko_KR", "pl_PL", "pt_BR", "ru_RU", "hi_IN",
    "cs_CZ", "da_DK", "fi_FI", "nb_NO", "sv_SE", "tr_TR", "id_ID", "vi_VN", "th_TH", "zh_CN", "ms_MY", "uk_UA", "tl_PH"
  ];
  var locale = "__LOCALE__";
  if (SUPPORTED.indexOf(locale) < 0) return;
  var bridge = window.__tessaranDesktopLocale || {};
  bridge.locale = locale;
  bridge.requestChange = function (requestedLocale) {
    if (SUPPORTED.indexOf(requestedLocale) < 0) return false;
    try {
      window.dispatchEvent(
        new CustomEvent("tessaran-desktop-event", {
          detail: { name: "locale-change-requested", payload: { locale: requestedLocale } }
        })
      );
      return true;
    } catch (error) {
      return false;
    }
  };
  window.__tessaranDesktopLocale = bridge;
})();
