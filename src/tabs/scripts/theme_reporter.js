(function () {
  if (window.__tessaranDesktopThemeReporter) return;
  window.__tessaranDesktopThemeReporter = true;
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

  window.addEventListener("dark-mode-changed", function (event) {
    try {
      if (window.top !== window || window.__tessaranDesktopApplyingTheme) return;
      var theme = null;
      try {
        theme = window.localStorage.getItem("dv:theme");
      } catch (error) {
        theme = null;
      }
      if (theme !== "dark" && theme !== "light" && theme !== "system") {
        theme = event.detail && event.detail.isDarkMode === true ? "dark" : "light";
      }
      sendShellMessage("tessaran-theme://changed", [["theme", theme]]);
    } catch (error) {
      // Reporting never breaks the page.
    }
  });
})();
