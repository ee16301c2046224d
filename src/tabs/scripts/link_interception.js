(function () {
  // @part shell_message.js
  var ResolvedUrl = URL;

  var PINNED_SECTION = "__PINNED_SECTION__";
  var USER_NAVIGATION_MAX_AGE = 1000;
  var LOCALE_PATHS = [
    "es", "br", "de", "fr", "it", "jp", "kr", "pl", "ru", "zh", "nl", "in", "cz", "dk", "fi", "no", "se", "tr", "idn",
    "vn", "th", "cn", "ms", "ua", "ph"
  ];
  var ORIGIN = window.location.origin;
  var userNavigationAt = null;
  var modifiedNavigation = null;
  var routerClaims = false;

  var resolve = function (value) {
    try {
      return new ResolvedUrl(String(value), window.location.href);
    } catch (error) {
      return null;
    }
  };
  var productPath = function (url) {
    var segments = url.pathname.split("/").filter(function (segment) {
      return segment.length > 0;
    });
    if (segments.length > 0 && LOCALE_PATHS.indexOf(segments[0]) >= 0) segments.shift();
    return "/" + segments.join("/");
  };
  var under = function (path, prefix) {
    return path === prefix || path.indexOf(prefix + "/") === 0;
  };
  var sectionOf = function (url) {
    if (!url || url.origin !== ORIGIN) return null;
    var path = productPath(url);
    if (path === "/app") return "home";
    if (path === "/originals" || path === "/app/originals") return null;
    if (path === "/app/tools" || path === "/tools") return "tools";
    var prefixes = [
      ["explore", ["/app/explore", "/explore", "/app/originals", "/originals"]],
      ["projects", ["/app/projects", "/projects"]],
      ["library", ["/app/library", "/library"]]
    ];
    for (var i = 0; i < prefixes.length; i += 1) {
      for (var j = 0; j < prefixes[i][1].length; j += 1) {
        if (under(path, prefixes[i][1][j])) return prefixes[i][0];
      }
    }
    return null;
  };
  var ownedSection = function () {
    return PINNED_SECTION || sectionOf(resolve(window.location.href));
  };
  var inOwnedSection = function (url) {
    var owned = ownedSection();
    return !!owned && sectionOf(url) === owned;
  };
  var isCreationDetail = function (url) {
    if (url.origin !== ORIGIN) return false;
    var segments = productPath(url).split("/").filter(function (segment) {
      return segment.length > 0;
    });
    if (segments[0] === "app") segments.shift();
    return segments.length === 2 && segments[0] === "creation";
  };
  var isAdminPage = function (url) {
    if (url.origin !== ORIGIN) return false;
    var path = productPath(url);
    return path === "/app/admin" || path.indexOf("/app/admin/") === 0;
  };
  var safeLink = function (value, allowOwned) {
    var url = resolve(value);
    if (!url || (url.protocol !== "http:" && url.protocol !== "https:") || url.origin !== ORIGIN) return null;
    if (!allowOwned && inOwnedSection(url)) return null;
    return url;
  };
  var captureRule = function (url) {
    if (isCreationDetail(url)) return false;
    if (isAdminPage(url)) return true;
    if (PINNED_SECTION && sectionOf(resolve(window.location.href)) === PINNED_SECTION) return true;
    return sectionOf(url) !== null;
  };
  var recentUserNavigation = function () {
    return userNavigationAt !== null && Date.now() - userNavigationAt <= USER_NAVIGATION_MAX_AGE;
  };
  var recentModifiedNavigation = function () {
    return modifiedNavigation !== null && Date.now() - modifiedNavigation.at <= USER_NAVIGATION_MAX_AGE;
  };
  var requestNewTab = function (url, focus, force) {
    if (window.top !== window) return false;
    var pairs = [["url", url.href], ["focus", focus ? "1" : "0"]];
    if (force) pairs.push(["force", "1"]);
    sendShellMessage("tessaran-tab://open", pairs);
    return true;
  };
  var claim = function (event) {
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  var linkOf = function (event) {
    var path = typeof event.composedPath === "function" ? event.composedPath() : [];
    for (var i = 0; i < path.length; i += 1) {
      var node = path[i];
      if (node && node.nodeType === 1 && (node.tagName === "A" || node.tagName === "AREA") && node.hasAttribute("href")) {
        return node;
      }
    }
    var target = event.target;
    if (target && target.nodeType !== 1) target = target.parentElement;
    return target && target.closest ? target.closest("a[href], area[href]") : null;
  };

  document.addEventListener(
    "click",
    function (event) {
      try {
        if (!event.isTrusted || event.button !== 0 || event.altKey || event.defaultPrevented) return;
        var link = linkOf(event);
        if (event.ctrlKey || event.metaKey) {
          if (link) {
            var target = safeLink(link.href, true);
            if (!target || isCreationDetail(target)) return;
            if (requestNewTab(target, event.shiftKey, true)) claim(event);
          } else {
            modifiedNavigation = { at: Date.now(), focus: event.shiftKey };
          }
          return;
        }
        if (event.shiftKey) return;
        if (link) {
          userNavigationAt = null;
          var plain = safeLink(link.href, false);
          if (plain && captureRule(plain) && requestNewTab(plain, true, false)) claim(event);
          return;
        }
        userNavigationAt = Date.now();
      } catch (error) {
        // The click goes on to the page.
      }
    },
    true
  );
  document.addEventListener(
    "auxclick",
    function (event) {
      try {
        if (!event.isTrusted || event.button !== 1 || event.altKey) return;
        var link = linkOf(event);
        if (!link) return;
        var target = safeLink(link.href, true);
        if (target && requestNewTab(target, false, true)) claim(event);
      } catch (error) {
        // The click goes on to the page.
      }
    },
    true
  );
  document.addEventListener(
    "contextmenu",
    function (event) {
      try {
        if (!event.isTrusted || window.top !== window) return;
        var link = linkOf(event);
        if (!link) return;
        var target = safeLink(link.href, true);
        if (!target) return;
        sendShellMessage("tessaran-link-context://open", [
          ["url", target.href],
          ["x", Math.round(event.clientX)],
          ["y", Math.round(event.clientY)]
        ]);
        claim(event);
      } catch (error) {
        // The browser's menu shows instead.
      }
    },
    true
  );

  window.__tessaranDesktop = Object.assign(window.__tessaranDesktop || {}, {
    claimNavigation: function (to, from) {
      try {
        routerClaims = true;
        if (from === null || from === undefined) return false;
        var toText = to && typeof to === "object" ? to.fullPath || to.href || to.path : to;
        var modified = recentModifiedNavigation();
        var target = safeLink(toText, modified);
        if (!target) return false;
        if (modified) {
          if (isCreationDetail(target)) return false;
          var focus = modifiedNavigation.focus;
          modifiedNavigation = null;
          userNavigationAt = null;
          return requestNewTab(target, focus, true);
        }
        if (target.pathname === window.location.pathname || !captureRule(target)) return false;
        userNavigationAt = null;
        return requestNewTab(target, true, false);
      } catch (error) {
        return false;
      }
    }
  });

  ["pushState", "replaceState"].forEach(function (method) {
    var original = window.history[method];
    if (typeof original !== "function") return;
    window.history[method] = function (state, unused, url) {
      try {
        if (!routerClaims && url !== undefined && url !== null) {
          var modified = recentModifiedNavigation();
          var target = safeLink(url, modified);
          if (target && !isCreationDetail(target) && (modified || (recentUserNavigation() && captureRule(target)))) {
            var focus = modified ? modifiedNavigation.focus : true;
            modifiedNavigation = null;
            userNavigationAt = null;
            if (requestNewTab(target, focus, modified)) {
              var unchanged = window.history.state;
              setTimeout(function () {
                window.dispatchEvent(new PopStateEvent("popstate", { state: unchanged }));
              }, 0);
              return undefined;
            }
          }
        }
      } catch (error) {
        // Fall through to the real method.
      }
      return original.apply(this, arguments);
    };
  });
})();
