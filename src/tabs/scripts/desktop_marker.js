(function () {
  window.isDesktopApp = true;
  var mark = function () {
    if (document.documentElement) document.documentElement.classList.add("desktop-app");
  };
  if (document.documentElement) {
    mark();
  } else {
    document.addEventListener("DOMContentLoaded", mark, { once: true });
  }
})();
