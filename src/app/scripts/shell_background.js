(function () {
  var theme = "dark";
  try {
    var saved = window.localStorage.getItem("tessaran.desktop.theme");
    if (saved !== null) theme = saved;
  } catch (error) {
    theme = "dark";
  }
  if (theme === "system") {
    var prefersDark = false;
    try {
      prefersDark = window.matchMedia("(prefers-color-scheme: dark)").matches;
    } catch (error) {
      prefersDark = false;
    }
    theme = prefersDark ? "dark" : "light";
  }
  if (theme !== "light") theme = "dark";
  var colour = theme === "light" ? "#f5f5f5" : "#101010";
  var style = document.createElement("style");
  style.id = "tessaran-desktop-shell-background";
  style.textContent = "html, body, #root { background-color: " + colour + " !important; }";
  (document.head || document.documentElement).appendChild(style);
  document.addEventListener("contextmenu", function (event) {
    event.preventDefault();
  });
})();
