(function () {
  if (window.__tessaranDesktopEventBridge) return;
  window.__tessaranDesktopEventBridge = true;
  // Captured before the page runs, so page code cannot see the token by replacing them.
  var TOKEN = "__SHELL_BRIDGE_TOKEN__";
  var apply = Reflect.apply;
  var Params = URLSearchParams;
  var appendParam = Params.prototype.append;
  var paramsText = Params.prototype.toString;
  var later = window.setTimeout;
  var shell = window.__TESSARAN_BRIDGE__;
  var shellMessage = shell && typeof shell.shellMessage === "function" ? shell.shellMessage : null;
  var shellMessageUrl = function (base, pairs) {
    var params = new Params();
    for (var i = 0; i < pairs.length; i += 1) apply(appendParam, params, [pairs[i][0], "" + pairs[i][1]]);
    apply(appendParam, params, ["bridge", TOKEN]);
    return base + "?" + apply(paramsText, params, []);
  };
  var deliver = function (url) {
    if (shellMessage) return apply(shellMessage, shell, [url]);
    // The assignment fires beforeunload inside it; the flag tells the scripts that
    // listen for it that the page is not going away.
    window.__tessaranDesktopSendingShellMessage = true;
    try {
      window.location.href = url;
    } finally {
      window.__tessaranDesktopSendingShellMessage = false;
    }
  };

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
      deliver(next);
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
      deliver(url);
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
