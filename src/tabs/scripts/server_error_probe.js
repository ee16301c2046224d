(function () {
  if (window.__tessaranDesktopServerErrorProbe) return;
  window.__tessaranDesktopServerErrorProbe = true;
  var REPORTABLE_STATUSES = [429, 500, 502, 503];
  var RETRY_DELAY_MS = 500;
  var MAX_TEXT = 20000;

  var timingStatus = function () {
    try {
      var entries = performance.getEntriesByType("navigation");
      var status = entries && entries[0] ? entries[0].responseStatus : 0;
      return REPORTABLE_STATUSES.indexOf(status) >= 0 ? status : 0;
    } catch (error) {
      return 0;
    }
  };
  var textStatus = function () {
    try {
      if (!document.body) return 0;
      var text = document.body.innerText || "";
      if (text.length > MAX_TEXT || !/(^|\W)Reference:/.test(text)) return 0;
      var lines = text.split("\n");
      for (var i = 0; i < lines.length; i += 1) {
        var code = Number(lines[i].trim());
        if (/^\s*\d{3}\s*$/.test(lines[i]) && REPORTABLE_STATUSES.indexOf(code) >= 0) return code;
      }
      return 0;
    } catch (error) {
      return 0;
    }
  };
  var detect = function () {
    var status = timingStatus() || textStatus();
    if (!status) return false;
    window.dispatchEvent(
      new CustomEvent("tessaran-desktop-event", { detail: { name: "server-error-page", payload: { status: status } } })
    );
    return true;
  };
  var start = function () {
    try {
      if (detect()) return;
      setTimeout(function () {
        try {
          detect();
        } catch (error) {
          // Nothing found.
        }
      }, RETRY_DELAY_MS);
    } catch (error) {
      // Nothing found.
    }
  };
  if (document.readyState === "complete") start();
  else window.addEventListener("load", start, { once: true });
})();
