// An Escape key press and release on the focused element, as if typed.
(function () {
  var target = document.activeElement || document;
  var init = { key: 'Escape', code: 'Escape', keyCode: 27, which: 27, bubbles: true, cancelable: true };
  target.dispatchEvent(new KeyboardEvent('keydown', init));
  target.dispatchEvent(new KeyboardEvent('keyup', init));
})();
