(function () {
  if (window.tessaranDesktop && window.tessaranDesktop.notifications) return;
  var SCHEMA = 1;
  var listeners = [];
  var emit = function (name, payload) {
    window.dispatchEvent(new CustomEvent("tessaran-desktop-event", { detail: { name: name, payload: payload } }));
  };
  var takes = function (handler, notice) {
    try {
      return handler(notice) === true;
    } catch (error) {
      return false;
    }
  };
  window.tessaranDesktop = Object.assign(window.tessaranDesktop || {}, {
    notifications: {
      schema: SCHEMA,
      onNotification: function (listener) {
        if (typeof listener !== "function") return function () {};
        listeners.push(listener);
        return function () {
          var at = listeners.indexOf(listener);
          if (at >= 0) listeners.splice(at, 1);
        };
      },
      invoke: function (id, action) {
        if (typeof id !== "number" || typeof action !== "string" || action.length === 0) return;
        emit("notification-action", { id: id, action: action });
      },
      dismiss: function (id) {
        if (typeof id !== "number") return;
        emit("notification-dismissed", { id: id });
      }
    }
  });
  window.__tessaranDesktopNotifications = {
    deliver: function (notice) {
      if (!notice || typeof notice.id !== "number") return;
      var taken = false;
      var web = window.__tessaranDesktopWeb;
      if (web && typeof web.presentNotification === "function") taken = takes(web.presentNotification, notice);
      for (var i = 0; !taken && i < listeners.length; i += 1) taken = takes(listeners[i], notice);
      emit(taken ? "notification-shown" : "notification-declined", { id: notice.id });
    }
  };
})();
