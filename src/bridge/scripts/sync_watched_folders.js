(() => {
  const refs = __REFS_JSON__;
  try {
    window.__tessaranDesktopSync && window.__tessaranDesktopSync.setWatchedFolders(refs);
  } catch (_e) {
  }
})();
