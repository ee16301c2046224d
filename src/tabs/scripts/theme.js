(function () {
  var theme = "__THEME__";
  try {
    var saved = window.localStorage.getItem("dv:theme");
    if (saved === "dark" || saved === "light" || saved === "system") {
      theme = saved;
    } else {
      window.localStorage.setItem("dv:theme", theme);
    }
  } catch (error) {
    // Storage errors leave the shell's theme.
  }
  var query = null;
  try {
    query = window.matchMedia("(prefers-color-scheme: dark)");
  } catch (error) {
    query = null;
  }
  var isDark = function () {
    return theme === "dark" || (theme === "system" && query !== null && query.matches);
  };
  var apply = function () {
    var root = document.documentElement;
    if (root) {
      root.classList.toggle("dark", isDark());
    } else {
      document.addEventListener(
        "DOMContentLoaded",
        function () {
          document.documentElement.classList.toggle("dark", isDark());
        },
        { once: true }
      );
    }
  };
  apply();
  if (theme === "system" && query !== null) {
    query.addEventListener("change", function () {
      window.__tessaranDesktopApplyingTheme = true;
      try {
        apply();
        window.dispatchEvent(new CustomEvent("dark-mode-changed", { detail: { isDarkMode: isDark() } }));
      } finally {
        window.__tessaranDesktopApplyingTheme = false;
      }
    });
  }
})();
