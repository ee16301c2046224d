(function () {
  if (window.tessaranDesktop && window.tessaranDesktop.videoFrames) return;
  var SCHEMA = 1;
  var listeners = new Set();
  var lastState = null;
  var emit = function (name, payload) {
    window.dispatchEvent(new CustomEvent("tessaran-desktop-event", { detail: { name: name, payload: payload } }));
  };
  window.tessaranDesktop = Object.assign(window.tessaranDesktop || {}, {
    videoFrames: {
      schema: SCHEMA,
      getState: function () {
        return lastState;
      },
      onState: function (listener) {
        if (typeof listener !== "function") return function () {};
        listeners.add(listener);
        if (lastState !== null) listener(lastState);
        return function () {
          listeners.delete(listener);
        };
      },
      open: function (id, url) {
        emit("video-frames-open", { id: id, url: url });
      },
      seek: function (id, frame, haptic) {
        var payload = { id: id, frame: frame };
        if (haptic) payload.haptic = true;
        emit("video-frames-seek", payload);
      },
      tick: function () {
        emit("haptic-tick", null);
      },
      close: function (id) {
        emit("video-frames-close", { id: id });
      },
      frameUrl: function (token, frame) {
        return "tessaran-local://localhost/" + token + "/frame-" + frame + ".jpg";
      }
    }
  });
  window.__tessaranDesktopVideoFrames = {
    setState: function (state) {
      lastState = state;
      listeners.forEach(function (listener) {
        try {
          listener(state);
        } catch (error) {
          // One listener does not stop the others.
        }
      });
      window.dispatchEvent(new CustomEvent("tessaran-desktop-video-frames-state", { detail: state }));
    }
  };
})();
