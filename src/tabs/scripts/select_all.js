(function () {
  var platform = navigator.platform || navigator.userAgent || "";
  var apple = /Mac|iPhone|iPad/.test(platform);
  var target = document.activeElement || document.body;
  if (!target) return;
  var delivered = target.dispatchEvent(
    new KeyboardEvent("keydown", {
      key: "a",
      code: "KeyA",
      metaKey: apple,
      ctrlKey: !apple,
      bubbles: true,
      cancelable: true,
      composed: true
    })
  );
  if (delivered) document.execCommand("selectAll");
})();
