(function () {
  // @part shell_message.js
  var ResolvedUrl = URL;

  var READY_POLL_INTERVAL = 50;
  var READY_TIMEOUT = 2000;
  var pendingUrl = null;
  var pendingStart = 0;
  var settled = false;
  var generation = 0;
  var appDocument = true;
  var observedUrl = window.location.href;
  var observedAt = Date.now();
  var signalledUrl = null;

  var resolve = function (value) {
    try {
      return new ResolvedUrl(value, window.location.href).href;
    } catch (error) {
      return null;
    }
  };
  var observe = function (node) {
    try {
      new MutationObserver(function () {
        if (pendingUrl === null || pendingUrl !== window.location.href) return;
        generation += 1;
        var seen = generation;
        requestAnimationFrame(function () {
          requestAnimationFrame(function () {
            if (seen === generation && pendingUrl !== null && pendingUrl === window.location.href) settled = true;
          });
        });
      }).observe(node, { attributes: true, childList: true, characterData: true, subtree: true });
    } catch (error) {
      // Without the watch a navigation settles through navigationSettled or the timeout.
    }
  };
  var watchBody = function () {
    if (document.body) return observe(document.body);
    requestAnimationFrame(watchBody);
  };
  var findApp = function () {
    var app = document.getElementById("app");
    if (app) return observe(app);
    if (document.readyState === "loading") return requestAnimationFrame(findApp);
    appDocument = false;
    watchBody();
  };
  findApp();

  window.__tessaranDesktopBeginNavigation = function (targetUrl) {
    var resolved = resolve(targetUrl);
    if (resolved === null) {
      pendingUrl = null;
      return;
    }
    pendingUrl = resolved;
    pendingStart = Date.now();
    settled = false;
    generation += 1;
    signalledUrl = null;
  };

  var check = function () {
    try {
      var current = window.location.href;
      if (current !== observedUrl) {
        observedUrl = current;
        observedAt = Date.now();
        signalledUrl = null;
      }
      if (signalledUrl === current) return;
      var pending = pendingUrl !== null && pendingUrl === current;
      if (pending && !settled) {
        if (Date.now() - pendingStart >= READY_TIMEOUT) {
          pendingUrl = null;
          window.location.reload();
        }
        return;
      }
      if (!pending && !appDocument && document.readyState !== "complete") return;
      if (!pending && appDocument && window.prerenderReady !== true) return;
      if (window.top !== window) return;
      signalledUrl = current;
      if (pending) pendingUrl = null;
      sendShellMessage("tessaran-ready://loaded", [["url", current]]);
    } catch (error) {
      // The next poll tries again.
    }
  };

  window.__tessaranDesktop = Object.assign(window.__tessaranDesktop || {}, {
    navigationSettled: function (url) {
      var resolved;
      try {
        resolved = new ResolvedUrl(url, window.location.href);
      } catch (error) {
        return;
      }
      if (pendingUrl !== null && pendingUrl === window.location.href && resolved.pathname === window.location.pathname) {
        settled = true;
      }
      check();
    }
  });

  check();
  setInterval(check, READY_POLL_INTERVAL);
  void observedAt;
})();
