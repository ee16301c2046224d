(function () {
  var target = new URL(__TARGET_URL__);
  var documentLoad = __DOCUMENT_LOAD__;
  var localePaths = [
    "es", "br", "de", "fr", "it", "jp", "kr", "pl", "ru", "zh", "nl", "in", "cz",
    "dk", "fi", "no", "se", "tr", "idn", "vn", "th", "cn", "ms", "ua", "ph"
  ];
  function classify(path) {
    var rest = path.charAt(0) === "/" ? path : "/" + path;
    var end = rest.indexOf("/", 1);
    var first = end === -1 ? rest.slice(1) : rest.slice(1, end);
    var locale = null;
    if (localePaths.indexOf(first) !== -1) {
      locale = first;
      rest = end === -1 ? "/" : rest.slice(end);
    }
    rest = rest.replace(/\/+$/, "");
    if (rest === "") rest = "/";
    return { locale: locale, product: rest === "/app" || rest.indexOf("/app/") === 0 };
  }
  if (documentLoad) {
    location.replace(target.href);
    return;
  }
  if (typeof window.__tessaranDesktopBeginNavigation === "function") {
    window.__tessaranDesktopBeginNavigation(target.href);
  }
  var current = classify(location.pathname);
  var next = classify(target.pathname);
  if (current.product && next.product && current.locale === next.locale) {
    history.pushState(null, "", target.href);
    window.dispatchEvent(new PopStateEvent("popstate", { state: null }));
  } else {
    location.assign(target.href);
  }
})();
