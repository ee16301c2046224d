(() => {
  const state = __STATE_JSON__;
  try {
    window.__tessaranDesktopSync && window.__tessaranDesktopSync.setDesktopSyncFileState(state);
  } catch (_e) {
  }
})();
