(function () {
  if (window.__tessaranDesktopImageRetry) return;
  window.__tessaranDesktopImageRetry = true;
  var RETRY_DELAY_MS = 1000;
  var retried = new WeakMap();
  window.addEventListener(
    "error",
    function (event) {
      try {
        var image = event.target;
        if (!image || image.tagName !== "IMG") return;
        var source = image.getAttribute("src");
        if (!source || !/^https?:/i.test(source)) return;
        if (retried.get(image) === source) return;
        retried.set(image, source);
        setTimeout(function () {
          try {
            if (!image.isConnected || image.getAttribute("src") !== source) return;
            if (image.complete && image.naturalWidth > 0) return;
            var sourceSet = image.getAttribute("srcset");
            image.removeAttribute("src");
            if (sourceSet !== null) image.removeAttribute("srcset");
            setTimeout(function () {
              try {
                if (!image.isConnected || image.getAttribute("src") !== null) return;
                if (sourceSet !== null) image.setAttribute("srcset", sourceSet);
                image.setAttribute("src", source);
              } catch (error) {
                // Leave the image as it is.
              }
            }, 0);
          } catch (error) {
            // Leave the image as it is.
          }
        }, RETRY_DELAY_MS);
      } catch (error) {
        // Leave the image as it is.
      }
    },
    true
  );
})();
