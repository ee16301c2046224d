(function () {
  if (window.__tessaranDesktopThemeReporter) return;
  window.__tessaranDesktopThemeReporter = true;
  // @part shell_message.js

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
