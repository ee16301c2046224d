(function () {
  if (window.__tessaranDesktopErrorLog) return;
  var MAX_ENTRIES = 6;
  var MAX_TEXT = 200;
  var MAX_LOCATION = 120;
  var log = [];
  window.__tessaranDesktopErrorLog = log;

  var withoutQuery = function (url) {
    return url.replace(/[?#].*$/, "");
  };
  var clean = function (value) {
    var text = "";
    try {
      text = value === null || value === undefined ? "" : String(value);
    } catch (error) {
      text = "";
    }
    text = text.replace(/\s+/g, " ").trim();
    text = text.replace(/https?:\/\/[^\s)"']+/g, withoutQuery);
    return text.slice(0, MAX_TEXT);
  };
  var locationOf = function (error) {
    var stack = "";
    try {
      stack = error && typeof error.stack === "string" ? error.stack : "";
    } catch (failure) {
      stack = "";
    }
    if (!stack) return "";
    var lines = stack.split("\n");
    for (var i = 0; i < lines.length; i += 1) {
      var found = lines[i].match(/https?:\/\/[^\s)"']+/);
      if (found) return withoutQuery(found[0]).slice(0, MAX_LOCATION);
    }
    return "";
  };
  var add = function (kind, value, location) {
    var text = clean(value);
    if (!text) return;
    for (var i = 0; i < log.length; i += 1) {
      if (log[i].kind === kind && log[i].text === text) {
        log[i].count = (log[i].count || 1) + 1;
        return;
      }
    }
    if (log.length >= MAX_ENTRIES) return;
    var entry = { kind: kind, text: text };
    if (location) entry.at = location;
    log.push(entry);
  };
  var messageOf = function (value) {
    try {
      if (value && typeof value === "object" && "message" in value) return value.message;
    } catch (error) {
      return "";
    }
    return value;
  };

  window.addEventListener(
    "error",
    function (event) {
      try {
        var target = event.target;
        if (target && target !== window && target.nodeType === 1) {
          var source = target.src || target.href || "";
          add("resource", String(target.tagName).toLowerCase() + " " + withoutQuery(String(source)), "");
          return;
        }
        add("error", event.message || event.error, locationOf(event.error));
      } catch (error) {
        // Never let the log break the page.
      }
    },
    true
  );
  window.addEventListener("unhandledrejection", function (event) {
    try {
      add("rejection", messageOf(event.reason), locationOf(event.reason));
    } catch (error) {
      // Never let the log break the page.
    }
  });
  if (window.console && typeof window.console.error === "function") {
    var previous = window.console.error;
    window.console.error = function () {
      try {
        var parts = [];
        for (var i = 0; i < arguments.length && i < 3; i += 1) parts.push(clean(messageOf(arguments[i])));
        add("console", parts.join(" "), "");
      } catch (error) {
        // Never let the log break the page.
      }
      return previous.apply(this, arguments);
    };
  }
})();
