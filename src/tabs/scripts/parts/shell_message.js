  // The shell-message sender, composed into the page scripts that message the
  // shell. Captured before the page runs, so page code cannot see the token by
  // replacing them.
  var TOKEN = "__SHELL_BRIDGE_TOKEN__";
  var apply = Reflect.apply;
  var Params = URLSearchParams;
  var appendParam = Params.prototype.append;
  var paramsText = Params.prototype.toString;
  var shell = window.__TESSARAN_BRIDGE__;
  var shellMessage = shell && typeof shell.shellMessage === "function" ? shell.shellMessage : null;
  var shellMessageUrl = function (base, pairs) {
    var params = new Params();
    for (var i = 0; i < pairs.length; i += 1) apply(appendParam, params, [pairs[i][0], "" + pairs[i][1]]);
    apply(appendParam, params, ["bridge", TOKEN]);
    return base + "?" + apply(paramsText, params, []);
  };
  var deliverShellMessage = function (url) {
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
  var sendShellMessage = function (base, pairs) {
    return deliverShellMessage(shellMessageUrl(base, pairs));
  };
