(function () {
  if (window.__tessaranDesktopPinchZoomGuard) return;
  window.__tessaranDesktopPinchZoomGuard = true;
  var isZoomWheel = function (event) { return event.ctrlKey === true; };
  ["wheel", "mousewheel"].forEach(function (name) {
    window.addEventListener(name, function (event) {
      if (isZoomWheel(event)) event.preventDefault();
    }, { capture: true, passive: false });
    window.addEventListener(name, function (event) {
      if (!isZoomWheel(event)) return;
      event.preventDefault();
      event.stopImmediatePropagation();
    }, { capture: false, passive: false });
  });
  var lastScale = 1;
  var targetOf = function (event) {
    var x = typeof event.clientX === "number" ? event.clientX : 0;
    var y = typeof event.clientY === "number" ? event.clientY : 0;
    var element = null;
    try { element = document.elementFromPoint(x, y); } catch (error) { element = null; }
    if (element) return element;
    if (event.target && event.target.nodeType === 1) return event.target;
    if (document.body) return document.body;
    return window;
  };
  var onGesture = function (event) {
    event.preventDefault();
    if (event.type === "gesturestart" || event.type === "gestureend") {
      lastScale = 1;
      return;
    }
    var scale = event.scale;
    if (typeof scale !== "number" || !isFinite(scale) || scale <= 0) return;
    var ratio = scale / lastScale;
    lastScale = scale;
    if (!isFinite(ratio) || ratio <= 0 || ratio === 1) return;
    var wheel = new WheelEvent("wheel", {
      bubbles: true,
      cancelable: true,
      composed: true,
      ctrlKey: true,
      deltaMode: 0,
      deltaY: -Math.log2(ratio) * 50,
      clientX: typeof event.clientX === "number" ? event.clientX : 0,
      clientY: typeof event.clientY === "number" ? event.clientY : 0,
      screenX: typeof event.screenX === "number" ? event.screenX : 0,
      screenY: typeof event.screenY === "number" ? event.screenY : 0
    });
    targetOf(event).dispatchEvent(wheel);
  };
  ["gesturestart", "gesturechange", "gestureend"].forEach(function (name) {
    window.addEventListener(name, onGesture, { capture: true, passive: false });
  });
})();
