(function () {
  var work = __CURRENT_WORK_JSON__;
  if (work === null || typeof work !== "object") return;
  if (typeof work.projectReference !== "string" || work.projectReference.length === 0) return;
  window.__tessaranDesktopCurrentWork = {
    schema: 1,
    projectReference: work.projectReference,
    folderReference:
      typeof work.folderReference === "string" && work.folderReference.length > 0 ? work.folderReference : null
  };
})();
