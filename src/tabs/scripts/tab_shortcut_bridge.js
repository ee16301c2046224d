(function () {
  if (window.__tessaranDesktopTabShortcutBridge) return;
  window.__tessaranDesktopTabShortcutBridge = true;
  var PRODUCT_SHORTCUT_KEYS = ["m", "f", "l", "k", "e", "b", "u", "x", "h", "o", "y", "g", "s"];
  var TEXTUAL_INPUT_TYPES = [
    "text", "search", "tel", "url", "email", "password", "number", "date", "datetime-local", "month", "time", "week"
  ];
  var platformText = (navigator.platform || navigator.userAgent || "") + "";
  var isWindows = /Win/.test(platformText);

  var emit = function (name, payload) {
    window.dispatchEvent(new CustomEvent("tessaran-desktop-event", { detail: { name: name, payload: payload } }));
  };
  var claim = function (event) {
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  var keyTarget = function (event) {
    var path = typeof event.composedPath === "function" ? event.composedPath() : [];
    for (var i = 0; i < path.length; i += 1) {
      if (path[i] && path[i].nodeType === 1) return path[i];
    }
    return event.target;
  };
  var isEditable = function (element) {
    if (!element || element.nodeType !== 1) return false;
    var tag = element.tagName;
    if (tag === "TEXTAREA") return !element.readOnly && !element.disabled;
    if (tag === "INPUT") {
      var type = (element.getAttribute("type") || "text").toLowerCase();
      return TEXTUAL_INPUT_TYPES.indexOf(type) >= 0 && !element.readOnly && !element.disabled;
    }
    if (element.isContentEditable) return true;
    var host = element.closest('[contenteditable="true"], [contenteditable="plaintext-only"]');
    if (!host) return false;
    var cut = element.closest('[contenteditable="false"]');
    return !cut || !host.contains(cut);
  };
  var tabNumber = function (event) {
    if (/^[1-9]$/.test(event.key)) return Number(event.key);
    if (event.key === "+" || event.key === "=" || event.key === "-") return 0;
    var code = /^Digit([1-9])$/.exec(event.code || "");
    return code ? Number(code[1]) : 0;
  };

  window.addEventListener(
    "keydown",
    function (event) {
      try {
        var composing = event.isComposing;
        var key = event.key || "";
        var lower = key.toLowerCase();
        if (event.ctrlKey && key === "Tab" && !event.metaKey && !event.altKey && !composing) {
          claim(event);
          emit("tab-cycle-shortcut", { direction: event.shiftKey ? -1 : 1 });
          return;
        }
        if (((event.ctrlKey || event.metaKey) && lower === "r") || key === "F5") {
          if (!event.altKey && !composing) {
            claim(event);
            emit(event.shiftKey ? "relaunch-app-shortcut" : "reload-tab-shortcut", null);
            return;
          }
        }
        if (isWindows && event.isTrusted && event.ctrlKey && lower === "o" && !event.metaKey && !event.shiftKey &&
            !event.altKey && !composing) {
          claim(event);
          if (!event.repeat) emit("import-media-shortcut", null);
          return;
        }
        if (event.isTrusted && event.ctrlKey !== event.metaKey && event.shiftKey && !event.altKey && !composing &&
            PRODUCT_SHORTCUT_KEYS.indexOf(lower) >= 0) {
          claim(event);
          if (!event.repeat) emit("product-shortcut", { key: lower });
          return;
        }
        if (key === "Backspace" && !event.ctrlKey && !event.metaKey && !event.altKey && !composing) {
          if (!isEditable(keyTarget(event))) event.preventDefault();
          return;
        }
        if ((event.ctrlKey || event.metaKey) && !event.shiftKey && !event.altKey && !composing) {
          var index = tabNumber(event);
          if (index) {
            claim(event);
            emit("tab-switch-shortcut", { index: index });
          }
        }
      } catch (error) {
        // The key goes on as it was.
      }
    },
    true
  );
  window.addEventListener("keydown", function (event) {
    try {
      if (event.defaultPrevented || event.isComposing) return;
      if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
      var step = null;
      if (event.key === "+" || event.key === "=") step = 1;
      else if (event.key === "-" || event.key === "_") step = -1;
      else if (event.key === "0" || (event.code === "Digit0" && !event.shiftKey)) step = 0;
      if (step === null) return;
      event.preventDefault();
      emit("interface-scale-shortcut", { step: step });
    } catch (error) {
      // The key goes on as it was.
    }
  });
})();
