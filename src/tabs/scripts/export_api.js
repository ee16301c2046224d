(function () {
  if (window.tessaranDesktop && window.tessaranDesktop.export) return;
  var SCHEMA = 3;
  var listeners = new Set();
  var lastState = null;
  var emit = function (name, payload) {
    window.dispatchEvent(new CustomEvent("tessaran-desktop-event", { detail: { name: name, payload: payload } }));
  };
  window.tessaranDesktop = Object.assign(window.tessaranDesktop || {}, {
    export: {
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
      request: function (request) {
        emit("media-export-request", request);
      },
      cancel: function (id) {
        emit("media-export-cancel", { id: id });
      }
    }
  });
  window.__tessaranDesktopExport = {
    setState: function (state) {
      lastState = state;
      listeners.forEach(function (listener) {
        try {
          listener(state);
        } catch (error) {
          // One listener does not stop the others.
        }
      });
      window.dispatchEvent(new CustomEvent("tessaran-desktop-export-state", { detail: state }));
    }
  };
})();
