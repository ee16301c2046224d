(function () {
  if (window.__tessaranDesktopClipboardBridge) return;
  window.__tessaranDesktopClipboardBridge = true;
  var DUPLICATE_WINDOW_MS = 500;
  var isApple = /Mac|iPhone|iPad/.test((navigator.platform || "") + " " + (navigator.userAgent || ""));
  var lastReport = null;
  var lastReportAt = -Infinity;

  var isEditable = function (element) {
    if (!element || element.nodeType !== 1) return false;
    if (element.tagName === "INPUT" || element.tagName === "TEXTAREA" || element.isContentEditable) return true;
    return !!element.closest('input, textarea, [contenteditable="true"], [contenteditable="plaintext-only"]');
  };
  var report = function (value) {
    var text = JSON.stringify(value);
    var now = Date.now();
    if (text === lastReport && now - lastReportAt < DUPLICATE_WINDOW_MS) return;
    lastReport = text;
    lastReportAt = now;
    window.dispatchEvent(
      new CustomEvent("tessaran-desktop-event", { detail: { name: "clipboard-bridge", payload: value } })
    );
  };
  var handle = function (event, key, code) {
    try {
      var target = event.target;
      if (target && target.nodeType !== 1) target = target.parentElement;
      if (isEditable(target)) {
        report({ event: event.type, editable: true, claimed: false, wrote: "native-editable" });
        return;
      }
      var focused = document.activeElement || document.body;
      var keydown = new KeyboardEvent("keydown", {
        key: key,
        code: code,
        bubbles: true,
        cancelable: true,
        composed: true,
        metaKey: isApple,
        ctrlKey: !isApple
      });
      if (focused && !focused.dispatchEvent(keydown)) {
        event.preventDefault();
        report({ event: event.type, editable: false, claimed: true, wrote: "product" });
        return;
      }
      var selection = window.getSelection ? window.getSelection() : null;
      if (selection && String(selection).length > 0) {
        report({ event: event.type, editable: false, claimed: false, wrote: "native-selection" });
        return;
      }
      report({ event: event.type, editable: false, claimed: false, wrote: "nothing", stale: true });
    } catch (error) {
      // The clipboard event goes on as it was.
    }
  };
  document.addEventListener(
    "copy",
    function (event) {
      handle(event, "c", "KeyC");
    },
    true
  );
  document.addEventListener(
    "cut",
    function (event) {
      handle(event, "x", "KeyX");
    },
    true
  );
})();
