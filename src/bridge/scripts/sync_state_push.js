(() => {
  const state = __STATE_JSON__;
  try {
    window.__tessaranDesktopSync && window.__tessaranDesktopSync.setDesktopSyncState(state);
  } catch (_e) {
  }
})();
