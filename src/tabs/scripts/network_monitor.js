(function () {
  if (window.__tessaranDesktopNetworkMonitor) return;
  window.__tessaranDesktopNetworkMonitor = true;
  // @part shell_message.js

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
