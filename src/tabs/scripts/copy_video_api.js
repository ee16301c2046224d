(function () {
  if (!__COPY_VIDEO_SUPPORTED__) return;
  if (window.tessaranDesktop && typeof window.tessaranDesktop.copyVideo === "function") return;
  var MAX_URL_LENGTH = 8192;
  var MAX_FILENAME_LENGTH = 255;
  var MAX_MIME_TYPE_LENGTH = 127;
  var TIMEOUT_MS = __COPY_VIDEO_TIMEOUT_MS__;
  var CODES = ["host_not_allowed", "download_failed", "clipboard_failed", "unsupported", "busy"];
  var counter = 0;
  var pending = null;

  var usable = function (value, limit) {
    return typeof value === "string" && value.trim().length > 0 && value.length <= limit;
  };
  var failure = function (code) {
    return { ok: false, code: code };
  };
  var copyVideo = function (request) {
    var given = request && typeof request === "object" ? request : {};
    if (!usable(given.url, MAX_URL_LENGTH) || !usable(given.filename, MAX_FILENAME_LENGTH) ||
        !usable(given.mimeType, MAX_MIME_TYPE_LENGTH) || !/^video\//i.test(given.mimeType)) {
      return Promise.resolve(failure("unsupported"));
    }
    if (pending !== null) return Promise.resolve(failure("busy"));
    counter += 1;
    var id = "cv-" + Date.now().toString(36) + "-" + counter;
    return new Promise(function (resolve) {
      var timer = setTimeout(function () {
        if (pending !== null && pending.id === id) {
          pending = null;
          resolve(failure("download_failed"));
        }
      }, TIMEOUT_MS);
      pending = { id: id, resolve: resolve, timer: timer };
      window.dispatchEvent(
        new CustomEvent("tessaran-desktop-event", {
          detail: {
            name: "copy-video-request",
            payload: { id: id, url: given.url, filename: given.filename, mimeType: given.mimeType }
          }
        })
      );
    });
  };
  window.tessaranDesktop = Object.assign(window.tessaranDesktop || {}, { copyVideo: copyVideo });
  window.__tessaranDesktopCopyVideo = {
    resolve: function (id, result) {
      if (typeof id !== "string" || pending === null || pending.id !== id) return;
      var entry = pending;
      pending = null;
      clearTimeout(entry.timer);
      if (result && result.ok === true) return entry.resolve({ ok: true });
      var code = result && CODES.indexOf(result.code) >= 0 ? result.code : "clipboard_failed";
      entry.resolve(failure(code));
    }
  };
})();
