(function () {
  if (window.__tessaranDesktopNetworkMonitor) return;
  window.__tessaranDesktopNetworkMonitor = true;
  // Captured before the page runs, so page code cannot see the token by replacing them.
  var TOKEN = "__SHELL_BRIDGE_TOKEN__";
  var apply = Reflect.apply;
  var Params = URLSearchParams;
  var appendParam = Params.prototype.append;
  var paramsText = Params.prototype.toString;
  var shell = window.__TESSARAN_BRIDGE__;
  var shellMessage = shell && typeof shell.shellMessage === "function" ? shell.shellMessage : null;
  var sendShellMessage = function (base, pairs) {
    var params = new Params();
    for (var i = 0; i < pairs.length; i += 1) apply(appendParam, params, [pairs[i][0], "" + pairs[i][1]]);
    apply(appendParam, params, ["bridge", TOKEN]);
    var url = base + "?" + apply(paramsText, params, []);
    if (shellMessage) return apply(shellMessage, shell, [url]);
    // The assignment fires beforeunload inside it; the flag tells the scripts that
    // listen for it that the page is not going away.
    window.__tessaranDesktopSendingShellMessage = true;
    try {
      window.location.href = url;
    } finally {
      window.__tessaranDesktopSendingShellMessage = false;
    }
  };

  var SUSPECT_THROTTLE_MS = 5000;
  var lastSuspect = -Infinity;
  var report = function (status) {
    try {
      if (window.top !== window) return;
      if (status === "suspect") {
        var now = Date.now();
        if (now - lastSuspect < SUSPECT_THROTTLE_MS) return;
        lastSuspect = now;
      }
      sendShellMessage("tessaran-network://status", [["status", status]]);
    } catch (error) {
      // Reporting never breaks the page.
    }
  };
  window.addEventListener("offline", function () {
    report("suspect");
  });
  window.addEventListener("online", function () {
    report("online");
  });
  if (typeof window.fetch === "function") {
    var originalFetch = window.fetch;
    window.fetch = function () {
      return originalFetch.apply(this, arguments).catch(function (error) {
        try {
          if (error && error.name === "TypeError") report("suspect");
        } catch (failure) {
          // Pass the rejection on unchanged.
        }
        throw error;
      });
    };
  }
  if (window.XMLHttpRequest && window.XMLHttpRequest.prototype) {
    var originalSend = window.XMLHttpRequest.prototype.send;
    window.XMLHttpRequest.prototype.send = function () {
      try {
        this.addEventListener("error", function () {
          report("suspect");
        });
      } catch (error) {
        // Send as before.
      }
      return originalSend.apply(this, arguments);
    };
  }
})();
