(function () {
  var platform = navigator.platform || navigator.userAgent || "";
  var apple = /Mac|iPhone|iPad/.test(platform);
  var target = document.activeElement || document.body;
  if (!target) return;
  target.dispatchEvent(
    new KeyboardEvent("keydown", {
      key: "v",
      code: "KeyV",
      shiftKey: true,
      metaKey: apple,
      ctrlKey: !apple,
      bubbles: true,
      cancelable: true,
      composed: true
    })
  );
})();
