(function () {
  if (!/(?:^|\s)TessaranDesktop\//.test(navigator.userAgent)) return;
  var CDN_HOST = "__CONTENT_CDN_HOST__";
  var BOOT_CHECK_MS = 10000;
  var MAX_COUNT = 10000;
  var MAX_AGE_MS = 60000;
  var FAILURE_PATTERN =
    /failed to fetch dynamically imported module|error loading dynamically imported module|importing a module script failed|unable to preload css|loading (?:css )?chunk [\w-]+ failed|couldn't resolve component .+ at .+/i;
  var ASSET_NAME = /^[A-Za-z0-9][A-Za-z0-9_.-]{0,119}\.(?:css|m?js)$/;
  var reported = false;

  var cap = function (value, limit) {
    return Math.min(Math.max(0, value), limit);
  };
  var messageOf = function (reason) {
    try {
      if (reason instanceof Error) return String(reason.message || "");
      if (reason && typeof reason === "object" && "message" in reason) return String(reason.message);
      if (typeof reason === "string") return reason;
    } catch (error) {
      return "";
    }
    return "";
  };
  var safeAssetName = function (text) {
    if (typeof text !== "string" || !text) return null;
    var pattern = /https?:\/\/[^\s"'<>]*?\.(?:css|m?js)(?=[:?#)\]\s]|$)/gi;
    var match;
    while ((match = pattern.exec(text)) !== null) {
      try {
        var url = new URL(match[0]);
        if (url.hostname !== CDN_HOST) continue;
        var segments = url.pathname.split("/");
        var last = segments[segments.length - 1];
        if (ASSET_NAME.test(last)) return last;
      } catch (error) {
        // Not a URL; look further.
      }
    }
    return null;
  };
  var navigationType = function () {
    try {
      var entry = performance.getEntriesByType("navigation")[0];
      var type = entry ? entry.type : "";
      if (type === "navigate" || type === "reload" || type === "prerender") return type;
      if (type === "back_forward") return "back-forward";
    } catch (error) {
      return "unknown";
    }
    return "unknown";
  };
  var engine = function () {
    var agent = navigator.userAgent;
    if (/Chrome|Chromium|Edg\//.test(agent)) return "chromium";
    if (/AppleWebKit/.test(agent)) return "webkit";
    return "unknown";
  };
  var modulePreloadGuard = function () {
    try {
      if (!document.head) return "unavailable";
      var link = document.createElement("link");
      link.rel = "modulepreload";
      document.head.appendChild(link);
      var connected = link.isConnected;
      if (connected) link.remove();
      return connected ? "passed" : "blocked";
    } catch (error) {
      return "unavailable";
    }
  };
  var pageAge = function () {
    return cap(Math.round(performance.now()), MAX_AGE_MS);
  };
  var resourceFigures = function () {
    var figures = { resourceCount: 0, scriptCount: 0, styleCount: 0, latestResourceAgeMs: null };
    try {
      var entries = performance.getEntriesByType("resource");
      entries = entries.slice(Math.max(0, entries.length - MAX_COUNT));
      var latest = -Infinity;
      for (var i = 0; i < entries.length; i += 1) {
        var entry = entries[i];
        if (entry.initiatorType === "script") figures.scriptCount += 1;
        if (/\.css$/.test(String(entry.name).replace(/[?#].*$/, ""))) figures.styleCount += 1;
        if (isFinite(entry.responseEnd) && entry.responseEnd > latest) latest = entry.responseEnd;
      }
      figures.resourceCount = cap(entries.length, MAX_COUNT);
      if (latest !== -Infinity) figures.latestResourceAgeMs = cap(Math.round(performance.now() - latest), MAX_AGE_MS);
    } catch (error) {
      // Leave the figures at their starting values.
    }
    return figures;
  };
  var firstAsset = function (selector, attribute) {
    try {
      var elements = document.querySelectorAll(selector);
      for (var i = 0; i < elements.length; i += 1) {
        var name = safeAssetName(elements[i][attribute] || elements[i].getAttribute(attribute));
        if (name) return name;
      }
    } catch (error) {
      return null;
    }
    return null;
  };
  var hasPreloadOf = function (asset) {
    try {
      var links = document.querySelectorAll('link[rel="modulepreload"][href]');
      for (var i = 0; i < links.length; i += 1) {
        if (safeAssetName(links[i].href) === asset) return true;
      }
    } catch (error) {
      return false;
    }
    return false;
  };
  var emit = function (name, payload) {
    window.dispatchEvent(new CustomEvent("tessaran-desktop-event", { detail: { name: name, payload: payload } }));
  };

  var reportFailure = function (kind, reason, owner) {
    if (reported) return false;
    reported = true;
    try {
      var message = messageOf(reason);
      var cause = "unknown";
      if (kind === "module-script-error") cause = "module-script";
      else if (/unable to preload css/i.test(message)) cause = "css-preload";
      else if (FAILURE_PATTERN.test(message)) cause = "dynamic-import";
      var asset = kind === "module-script-error" && typeof reason === "string" ? safeAssetName(reason) : safeAssetName(message);
      var stack = null;
      try {
        stack = reason instanceof Error ? reason.stack : null;
      } catch (error) {
        stack = null;
      }
      var figures = resourceFigures();
      var preloads = 0;
      try {
        preloads = cap(document.querySelectorAll('link[rel="modulepreload"]').length, MAX_COUNT);
      } catch (error) {
        preloads = 0;
      }
      emit("product-module-failure", {
        schema: 1,
        kind: kind,
        cause: cause,
        asset: asset,
        parserModulePreloadTarget: asset === null ? null : hasPreloadOf(asset),
        sourceAsset: typeof stack === "string" ? safeAssetName(stack) : null,
        entryAsset: firstAsset('script[type="module"][src]', "src"),
        owner: owner,
        navigation: navigationType(),
        engine: engine(),
        modulePreloadGuard: modulePreloadGuard(),
        resourceCount: figures.resourceCount,
        scriptCount: figures.scriptCount,
        styleCount: figures.styleCount,
        latestResourceAgeMs: figures.latestResourceAgeMs,
        modulePreloadCount: preloads,
        ready: document.readyState,
        ageMs: pageAge()
      });
    } catch (error) {
      // A failing probe only loses this report.
    }
    return true;
  };

  window.addEventListener("vite:preloadError", function (event) {
    var payload = event && event.payload;
    queueMicrotask(function () {
      reportFailure("vite-preload-error", payload, "product");
    });
  });
  window.addEventListener("unhandledrejection", function (event) {
    try {
      if (FAILURE_PATTERN.test(messageOf(event.reason))) reportFailure("dynamic-import-error", event.reason, "shell");
    } catch (error) {
      // Not ours to report.
    }
  });
  window.addEventListener(
    "error",
    function (event) {
      try {
        var target = event.target;
        if (target && target.tagName === "SCRIPT" && target.type === "module") {
          reportFailure("module-script-error", String(target.src || ""), "shell");
          return;
        }
        if (typeof ErrorEvent === "function" && event instanceof ErrorEvent && FAILURE_PATTERN.test(String(event.message || ""))) {
          reportFailure("dynamic-import-error", event.error || event.message, "shell");
        }
      } catch (error) {
        // Not ours to report.
      }
    },
    true
  );
  window.__tessaranDesktop = Object.assign(window.__tessaranDesktop || {}, {
    handleModuleFailure: function (kind, reason) {
      if (kind !== "vite-preload-error" && kind !== "dynamic-import-error") return false;
      reportFailure(kind, reason, "shell");
      return true;
    }
  });

  var hasVisibleContent = function (mount) {
    var width = window.innerWidth;
    var height = window.innerHeight;
    if (width > 0 && height > 0) {
      var heights = [0.5, 0.25, 0.75];
      for (var i = 0; i < heights.length; i += 1) {
        var hit = null;
        try {
          hit = document.elementFromPoint(width / 2, height * heights[i]);
        } catch (error) {
          hit = null;
        }
        if (hit && hit !== mount && mount.contains(hit)) return true;
      }
    }
    var all = mount.querySelectorAll("*");
    for (var j = 0; j < all.length; j += 1) {
      var element = all[j];
      if (element.getClientRects().length === 0) continue;
      var style = window.getComputedStyle(element);
      if (style.display !== "none" && style.visibility !== "hidden" && style.opacity !== "0") return true;
    }
    return false;
  };
  setTimeout(function () {
    try {
      if (/\/oauth-login\/?$/.test(window.location.pathname)) return;
      if (window.prerenderReady === true) return;
      var mount = document.getElementById("app");
      if (!mount || hasVisibleContent(mount)) return;
      var windowApp = window.__vue_app__;
      var mountApp = mount.__vue_app__;
      var route = null;
      try {
        var router = mountApp && mountApp.config && mountApp.config.globalProperties.$router;
        route = router && router.currentRoute ? router.currentRoute.value || router.currentRoute : null;
      } catch (error) {
        route = null;
      }
      var routeMatched = !!(route && route.matched && route.matched.length > 0);
      var stage = "paint-pending";
      if (!windowApp) stage = "entry-pending";
      else if (!mountApp) stage = "vue-pending";
      else if (!routeMatched) stage = "route-pending";
      emit("product-boot-timeout", {
        schema: 1,
        stage: stage,
        ready: document.readyState,
        mounted: !!mountApp,
        routeMatched: routeMatched,
        appNodeCount: cap(mount.querySelectorAll("*").length, MAX_COUNT),
        ageMs: pageAge()
      });
    } catch (error) {
      // The check ends silently.
    }
  }, BOOT_CHECK_MS);
})();
