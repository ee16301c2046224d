(function () {
  function report(trigger) {
    try {
      window.dispatchEvent(
        new CustomEvent("tessaran-desktop-event", {
          detail: { name: "product-chrome-result", payload: { command: "toggle_tessaran_agent", trigger: trigger } }
        })
      );
    } catch (error) {
      // The toggle itself happened; only its report is lost.
    }
  }
  var button = document.querySelector('[data-cy="global-agent-button"]');
  if (button) {
    button.click();
    report("button");
    return;
  }
  var platform = navigator.platform || navigator.userAgent || "";
  var apple = /Mac|iPhone|iPad/.test(platform);
  var delivered = document.dispatchEvent(
    new KeyboardEvent("keydown", {
      key: "G",
      code: "KeyG",
      shiftKey: true,
      metaKey: apple,
      ctrlKey: !apple,
      bubbles: true,
      cancelable: true
    })
  );
  report(delivered ? "none" : "shortcut");
})();
