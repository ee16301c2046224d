(function () {
  if (window.__tessaranDesktopLogoutProbe) return;
  window.__tessaranDesktopLogoutProbe = true;
  var WEB_DOMAIN = "__PRODUCT_WEB_DOMAIN__";
  var LOGOUT_SEGMENTS = ["logout", "log-out", "signout", "sign-out", "oauth-logout"];

  var isLogoutUrl = function (value) {
    try {
      var url = new URL(String(value), window.location.href);
      var host = url.hostname.toLowerCase();
      var domain = WEB_DOMAIN.toLowerCase();
      if (host !== domain && !host.endsWith("." + domain)) return false;
      var segments = url.pathname.split("/");
      for (var i = 0; i < segments.length; i += 1) {
        if (LOGOUT_SEGMENTS.indexOf(segments[i].toLowerCase()) >= 0) return true;
      }
      return false;
    } catch (error) {
      return false;
    }
  };
  var check = function (value) {
    try {
      if (!isLogoutUrl(value)) return;
      window.dispatchEvent(new CustomEvent("tessaran-desktop-event", { detail: { name: "auth-logout", payload: null } }));
    } catch (error) {
      // The watched call goes on unchanged.
    }
  };

  if (typeof window.fetch === "function") {
    var originalFetch = window.fetch;
    window.fetch = function (input) {
      try {
        check(typeof Request === "function" && input instanceof Request ? input.url : input);
      } catch (error) {
        // The call goes on unchanged.
      }
      return originalFetch.apply(this, arguments);
    };
  }
  if (window.XMLHttpRequest && window.XMLHttpRequest.prototype && window.XMLHttpRequest.prototype.open) {
    var originalOpen = window.XMLHttpRequest.prototype.open;
    window.XMLHttpRequest.prototype.open = function (method, url) {
      check(url);
      return originalOpen.apply(this, arguments);
    };
  }
  if (window.navigator && typeof window.navigator.sendBeacon === "function") {
    var originalBeacon = window.navigator.sendBeacon;
    window.navigator.sendBeacon = function (url) {
      check(url);
      return originalBeacon.apply(this, arguments);
    };
  }
  document.addEventListener(
    "submit",
    function (event) {
      try {
        var form = event.target;
        if (form && form.tagName === "FORM") check(form.action);
      } catch (error) {
        // The submission goes on unchanged.
      }
    },
    true
  );
})();
