(function () {
  var redo = __REDO__;
  var platform = navigator.platform || navigator.userAgent || "";
  var apple = /Mac|iPhone|iPad/.test(platform);
  var target = document.activeElement || document.body;
  if (!target) return;
  var editable =
    target instanceof HTMLElement &&
    (target.tagName === "INPUT" ||
      target.tagName === "TEXTAREA" ||
      target.isContentEditable ||
      target.closest('input, textarea, [contenteditable="true"], [contenteditable="plaintext-only"]') !== null);
  var delivered = target.dispatchEvent(
    new KeyboardEvent("keydown", {
      key: "z",
      code: "KeyZ",
      shiftKey: redo,
      metaKey: apple,
      ctrlKey: !apple,
      bubbles: true,
      cancelable: true,
      composed: true
    })
  );
  if (delivered && editable) document.execCommand(redo ? "redo" : "undo");
})();
