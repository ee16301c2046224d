(function () {
  function laidOut(element) {
    var rect = element.getBoundingClientRect();
    return rect.width > 2 && rect.height > 2 && rect.bottom > 0 && rect.right > 0 && rect.top < window.innerHeight;
  }
  function rightmost(list) {
    var best = null;
    var bestRight = -Infinity;
    for (var i = 0; i < list.length; i += 1) {
      if (!laidOut(list[i])) continue;
      var right = list[i].getBoundingClientRect().right;
      if (best === null || right > bestRight) {
        best = list[i];
        bestRight = right;
      }
    }
    return best;
  }
  var buttons = document.querySelectorAll('[data-cy="user-avatar-button"]');
  var avatars = document.querySelectorAll('[data-cy="user-avatar"]');
  var trigger = rightmost(buttons) || rightmost(avatars) || buttons[0] || avatars[0] || null;
  if (!trigger) return;
  var rect = trigger.getBoundingClientRect();
  var x = rect.left + rect.width / 2;
  var y = rect.top + rect.height / 2;
  function fields(buttonsDown) {
    return {
      bubbles: true,
      cancelable: true,
      composed: true,
      clientX: x,
      clientY: y,
      button: 0,
      buttons: buttonsDown
    };
  }
  function pointer(buttonsDown) {
    var init = fields(buttonsDown);
    init.pointerId = 1;
    init.pointerType = "mouse";
    init.isPrimary = true;
    return init;
  }
  try {
    trigger.focus({ preventScroll: true });
  } catch (error) {
    // Focus is a courtesy; the events follow anyway.
  }
  try {
    trigger.dispatchEvent(new PointerEvent("pointerdown", pointer(1)));
    trigger.dispatchEvent(new MouseEvent("mousedown", fields(1)));
    trigger.dispatchEvent(new PointerEvent("pointerup", pointer(0)));
    trigger.dispatchEvent(new MouseEvent("mouseup", fields(0)));
    trigger.dispatchEvent(new MouseEvent("click", fields(0)));
  } catch (error) {
    trigger.click();
  }
})();
