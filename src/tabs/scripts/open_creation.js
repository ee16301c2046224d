(function () {
  var target = new URL(__CREATION_URL_JSON__);
  try {
    var match = /\/creation\/([^/?#]+)\/?$/.exec(target.pathname);
    var identifier = match ? decodeURIComponent(match[1]) : "";
    var web = window.__tessaranDesktopWeb;
    if (identifier && web && typeof web.openCreation === "function" && web.openCreation(identifier) === true) {
      return;
    }
  } catch (error) {
    // The page opens the creation by navigation instead.
  }
  if (typeof window.__tessaranDesktopBeginNavigation === "function") {
    window.__tessaranDesktopBeginNavigation(target.href);
  }
  function isProduct(path) {
    return path === "/app" || path.indexOf("/app/") === 0;
  }
  if (isProduct(location.pathname) && isProduct(target.pathname)) {
    history.pushState(null, "", target.href);
    window.dispatchEvent(new PopStateEvent("popstate", { state: null }));
  } else {
    location.assign(target.href);
  }
})();
