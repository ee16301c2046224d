(function () {
  if (window.__tessaranDesktopSelectAllBridge) return;
  window.__tessaranDesktopSelectAllBridge = true;
  var isApple = /Mac|iPhone|iPad/.test((navigator.platform || "") + " " + (navigator.userAgent || ""));
  var TEXT_TYPES = ["text", "search", "url", "tel", "password", "email", "number", ""];
  var isTextField = function (element) {
    if (!element || element.nodeType !== 1) return false;
    if (element.tagName === "TEXTAREA") return true;
    return element.tagName === "INPUT" && TEXT_TYPES.indexOf((element.getAttribute("type") || "").toLowerCase()) >= 0;
  };
  var editableHost = function (target) {
    if (isTextField(target)) return target;
    if (target.isContentEditable) {
      var host = target;
      while (host.parentElement && host.parentElement.isContentEditable) host = host.parentElement;
      return host;
    }
    var around = target.closest('input, textarea, [contenteditable="true"], [contenteditable="plaintext-only"]');
    if (around && around.tagName === "INPUT" && !isTextField(around)) return null;
    return around;
  };
  document.addEventListener(
    "keydown",
    function (event) {
      try {
        if ((event.key || "").toLowerCase() !== "a") return;
        var primary = isApple ? event.metaKey && !event.ctrlKey : event.ctrlKey && !event.metaKey;
        if (!primary || event.altKey || event.shiftKey || event.isComposing || event.defaultPrevented) return;
        var path = typeof event.composedPath === "function" ? event.composedPath() : [];
        var target = path.length > 0 && path[0].nodeType === 1 ? path[0] : event.target;
        if (!target || target.nodeType !== 1) return;
        var host = editableHost(target);
        if (!host) return;
        event.preventDefault();
        if (isTextField(host)) {
          host.select();
          return;
        }
        var selection = window.getSelection();
        var range = document.createRange();
        range.selectNodeContents(host);
        selection.removeAllRanges();
        selection.addRange(range);
      } catch (error) {
        // The key goes on to the browser.
      }
    },
    true
  );
})();
