(function () {
  var theme = "__THEME__";
  try {
    window.localStorage.setItem("dv:theme", theme);
  } catch (error) {
    // The page still switches.
  }
  var dark = theme === "dark";
  if (theme === "system") {
    try {
      dark = window.matchMedia("(prefers-color-scheme: dark)").matches;
    } catch (error) {
      dark = false;
    }
  }
  window.__tessaranDesktopApplyingTheme = true;
  try {
    if (document.documentElement) document.documentElement.classList.toggle("dark", dark);
    window.dispatchEvent(new CustomEvent("dark-mode-changed", { detail: { isDarkMode: dark } }));
  } finally {
    window.__tessaranDesktopApplyingTheme = false;
  }
})();
