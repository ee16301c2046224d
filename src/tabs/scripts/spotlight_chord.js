(function () {
  var platform = navigator.platform || navigator.userAgent || "";
  var apple = /Mac|iPhone|iPad/.test(platform);
  document.dispatchEvent(
    new KeyboardEvent("keydown", {
      key: "k",
      code: "KeyK",
      metaKey: apple,
      ctrlKey: !apple,
      bubbles: true,
      cancelable: true
    })
  );
})();
