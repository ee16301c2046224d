(function () {
  if (window.__tessaranDesktopTabUrlReporter) return;
  window.__tessaranDesktopTabUrlReporter = true;
  var REPORT_DELAY_MS = 500;
  var LEAVING_SILENCE_MS = 5000;
  var reportedUrl = window.location.href;
  var timer = null;
  var unloadingSince = -Infinity;

  var report = function () {
    try {
      if (timer !== null) {
        clearTimeout(timer);
        timer = null;
      }
      if (Date.now() - unloadingSince < LEAVING_SILENCE_MS) return;
      var current = window.location.href;
      if (current === reportedUrl) return;
      reportedUrl = current;
      window.dispatchEvent(
        new CustomEvent("tessaran-desktop-event", { detail: { name: "tab-url-changed", payload: null } })
      );
    } catch (error) {
      // Reporting never breaks the page.
    }
  };
  var schedule = function () {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(report, REPORT_DELAY_MS);
  };
  ["pushState", "replaceState"].forEach(function (method) {
    var original = window.history[method];
    if (typeof original !== "function") return;
    window.history[method] = function () {
      var result = original.apply(this, arguments);
      try {
        schedule();
      } catch (error) {
        // The history call itself has been made.
      }
      return result;
    };
  });
  window.addEventListener("popstate", schedule);
  window.addEventListener("hashchange", schedule);
  window.addEventListener("beforeunload", function () {
    // A shell message sent by assignment is not the page going away.
    if (window.__tessaranDesktopSendingShellMessage) return;
    unloadingSince = Date.now();
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
  });
  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState === "hidden") report();
  });
})();
