(function () {
  try {
    var nonce = __NONCE__;
    var body = document.body;
    var width = window.innerWidth;
    var height = window.innerHeight;
    var fractions = [0.5, 0.25, 0.75];
    function canHit() {
      return width > 0 && height > 0 && typeof document.elementFromPoint === "function";
    }
    function hits() {
      var out = [];
      if (!canHit()) return out;
      for (var i = 0; i < fractions.length; i += 1) {
        out.push(document.elementFromPoint(Math.round(width * 0.5), Math.round(height * fractions[i])));
      }
      return out;
    }
    var painted = false;
    if (body && width > 0 && height > 0) {
      var points = hits();
      for (var p = 0; p < points.length; p += 1) {
        if (points[p] && points[p] !== body && points[p] !== document.documentElement) {
          painted = true;
          break;
        }
      }
    }
    function cap(value, limit) {
      return Math.min(value, limit);
    }
    var report = {
      nonce: nonce,
      ready: document.readyState,
      elements: body ? body.children.length : 0,
      nodes: body ? body.getElementsByTagName("*").length : 0,
      painted: painted
    };
    var navigation = null;
    try {
      navigation = performance.getEntriesByType("navigation")[0] || null;
    } catch (error) {
      navigation = null;
    }
    try {
      var mount = document.getElementById("app");
      report.mounted = !!(mount && mount.__vue_app__);
      report.booted = !!window.__vue_app__;
      report.appNodes = mount ? mount.getElementsByTagName("*").length : null;
      var rendered = null;
      if (mount) {
        rendered = false;
        var decided = false;
        try {
          if (canHit()) {
            var candidates = hits();
            for (var c = 0; c < candidates.length; c += 1) {
              var hit = candidates[c];
              if (hit && hit !== mount && mount.contains(hit)) {
                rendered = true;
                decided = true;
                break;
              }
            }
          }
        } catch (error) {
          // Fall back to walking the elements.
        }
        if (!decided) {
          var all = mount.getElementsByTagName("*");
          for (var e = 0; e < all.length; e += 1) {
            if (all[e].getClientRects().length === 0) continue;
            var style = getComputedStyle(all[e]);
            if (style.display !== "none" && style.visibility !== "hidden" && style.opacity !== "0") {
              rendered = true;
              break;
            }
          }
        }
      }
      report.appRendered = rendered;
      report.loaded = navigation ? navigation.loadEventEnd > 0 : null;
      report.age = Math.round(performance.now());
      report.visibility = document.visibilityState;
    } catch (error) {
      // Members set so far stay.
    }
    report.fcp = null;
    if (typeof PerformancePaintTiming !== "undefined") {
      var paints = performance.getEntriesByName("first-contentful-paint");
      report.fcp = paints.length > 0 ? Math.round(paints[0].startTime) : null;
    }
    var log = window.__tessaranDesktopErrorLog;
    if (log && log.length > 0) {
      var summary = {
        resource: 0,
        error: 0,
        rejection: 0,
        console: 0,
        chunkLoadLike: false,
        dynamicImportLike: false
      };
      for (var l = 0; l < log.length && l < 6; l += 1) {
        var entry = log[l] || {};
        var count = entry.count;
        var occurrences =
          typeof count === "number" && isFinite(count) ? Math.min(100, Math.max(1, Math.round(count))) : 1;
        if (entry.kind === "resource" || entry.kind === "error" || entry.kind === "rejection" || entry.kind === "console") {
          summary[entry.kind] = cap(summary[entry.kind] + occurrences, 600);
        }
        var text = String(entry.text || "").toLowerCase();
        if (/chunkloaderror|loading chunk|failed to load chunk/.test(text)) summary.chunkLoadLike = true;
        if (/dynamic import|dynamically imported module|importing a module script failed|import\(\)/.test(text)) {
          summary.dynamicImportLike = true;
        }
      }
      report.errorSummary = summary;
    }
    var blank = !report.painted && report.nodes < 200;
    var stalled = report.loaded === false && report.age >= 20000;
    var mountedEmpty = report.mounted === true && report.appNodes === 0;
    if (blank || stalled || mountedEmpty) {
      var agent = navigator.userAgent || "";
      var token = /(?:^|\s)TessaranDesktop\/([A-Za-z0-9.-]{1,40})(?=\s|$)/.exec(agent);
      var runtime = {
        desktopToken: /(?:^|\s)TessaranDesktop\//.test(agent),
        engine: /Chrome|Chromium|Edg\//.test(agent) ? "chromium" : /AppleWebKit/.test(agent) ? "webkit" : "other"
      };
      if (token) runtime.desktopVersion = token[1];
      var modules = document.querySelectorAll('script[type="module"][src]');
      for (var m = 0; m < modules.length; m += 1) {
        try {
          var found = /\/assets\/index\.([A-Za-z0-9_-]{8,20})\.v2\.js$/.exec(
            new URL(modules[m].getAttribute("src"), location.href).pathname
          );
          if (found) {
            runtime.entryAssetHash = found[1];
            break;
          }
        } catch (error) {
          // Not a URL: not the entry.
        }
      }
      var appendProbe = "unavailable";
      var head = document.head;
      if (head) {
        var link = document.createElement("link");
        link.rel = "modulepreload";
        try {
          head.appendChild(link);
          appendProbe = link.parentNode === head ? "passed" : "blocked";
        } catch (error) {
          appendProbe = "unavailable";
        }
        if (link.parentNode) link.parentNode.removeChild(link);
      }
      function bare(name) {
        return String(name).split("?")[0].split("#")[0];
      }
      var completed = {};
      var completedCount = 0;
      var entries = performance.getEntriesByType("resource");
      for (var r = 0; r < entries.length; r += 1) {
        var name = bare(entries[r].name);
        if (!Object.prototype.hasOwnProperty.call(completed, name)) {
          completed[name] = true;
          completedCount += 1;
        }
      }
      var pendingSheets = 0;
      var sheets = document.querySelectorAll('link[rel="stylesheet"]');
      for (var s = 0; s < sheets.length; s += 1) if (!sheets[s].sheet) pendingSheets += 1;
      var unfinished = 0;
      var scripts = document.querySelectorAll("script[src]");
      for (var u = 0; u < scripts.length; u += 1) {
        if (!Object.prototype.hasOwnProperty.call(completed, bare(scripts[u].src))) unfinished += 1;
      }
      var diagnostics = {
        schema: 2,
        trigger: mountedEmpty ? "mounted-empty" : stalled ? "aged-load-stall" : "unpainted",
        runtime: runtime,
        modulePreload: {
          appendProbe: appendProbe,
          liveLinkCount: cap(document.querySelectorAll('link[rel="modulepreload"]').length, 10000)
        },
        resources: {
          pendingStylesheetCount: cap(pendingSheets, 10000),
          unfinishedScriptCount: cap(unfinished, 10000),
          completedResourceCount: cap(completedCount, 10000)
        },
        viewport: {
          width: Math.min(16384, Math.max(0, Math.round(width))),
          height: Math.min(16384, Math.max(0, Math.round(height)))
        }
      };
      if (blank || mountedEmpty) {
        diagnostics.reached = {
          dataLayer: !!window.dataLayer,
          posthog: typeof window.posthog !== "undefined",
          vueApp: !!window.__vue_app__,
          i18next: typeof window.i18next !== "undefined"
        };
      }
      if (navigation) {
        diagnostics.timing = {
          responseEnd: Math.round(navigation.responseEnd),
          domInteractive: Math.round(navigation.domInteractive),
          domContentLoaded: Math.round(navigation.domContentLoadedEventEnd),
          loadEventEnd: Math.round(navigation.loadEventEnd)
        };
      }
      report.diagnostics = diagnostics;
    }
    window.dispatchEvent(
      new CustomEvent("tessaran-desktop-event", { detail: { name: "tab-health-report", payload: report } })
    );
  } catch (error) {
    // No report: the missing report is the sign.
  }
})();
