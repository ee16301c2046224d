(function () {
  if (window.__tessaranDesktopEventBridge) return;
  window.__tessaranDesktopEventBridge = true;
  // @part shell_message.js
  var later = window.setTimeout;

  var NAME_PATTERN = /^[a-z][a-z0-9]*(?:-[a-z0-9]+)*$/;
  var MAX_NAME_LENGTH = 64;
  var MAX_PAYLOAD_LENGTH = 16 * 1024;
  var utf8Length = function (text) {
    var length = 0;
    for (var i = 0; i < text.length; i += 1) {
      var code = text.charCodeAt(i);
      if (code < 0x80) length += 1;
      else if (code < 0x800) length += 2;
      else if (code >= 0xd800 && code <= 0xdbff && i + 1 < text.length) {
        var next = text.charCodeAt(i + 1);
        if (next >= 0xdc00 && next <= 0xdfff) {
          length += 4;
          i += 1;
        } else {
          length += 3;
        }
      } else length += 3;
    }
    return length;
  };

  // One URL per task: an engine may drop all but the last of several assignments
  // made in one task.
  var queue = [];
  var turnOpen = false;
  var followUp = function () {
    if (queue.length === 0) {
      turnOpen = false;
      return;
    }
    var next = queue.shift();
    try {
      deliverShellMessage(next);
    } finally {
      apply(later, window, [followUp, 0]);
    }
  };
  var send = function (url) {
    if (turnOpen) {
      queue.push(url);
      return;
    }
    turnOpen = true;
    try {
      deliverShellMessage(url);
    } finally {
      apply(later, window, [followUp, 0]);
    }
  };

  window.addEventListener("tessaran-desktop-event", function (event) {
    try {
      if (window.top !== window) return;
      var detail = event.detail;
      if (!detail || typeof detail !== "object") return;
      var name = detail.name;
      if (typeof name !== "string" || name.length < 1 || name.length > MAX_NAME_LENGTH || !NAME_PATTERN.test(name)) {
        return;
      }
      var payload;
      try {
        payload = JSON.stringify(detail.payload === undefined ? null : detail.payload);
      } catch (error) {
        return;
      }
      if (typeof payload !== "string" || utf8Length(payload) > MAX_PAYLOAD_LENGTH) return;
      send(shellMessageUrl("tessaran-web-event://emit", [["name", name], ["payload", payload]]));
    } catch (error) {
      // A malformed event is dropped.
    }
  });
  window.addEventListener("beforeunload", function () {
    if (!window.__tessaranDesktopSendingShellMessage) queue.length = 0;
  });
})();
