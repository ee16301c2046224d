(async function () {
  try {
    try {
      localStorage.clear();
    } catch (error) {}
    try {
      sessionStorage.clear();
    } catch (error) {}
    var jobs = [];
    if (typeof caches !== "undefined" && caches && typeof caches.keys === "function") {
      jobs.push(
        caches
          .keys()
          .then(function (names) {
            return Promise.all(
              names.map(function (name) {
                return caches.delete(name).catch(function () {});
              })
            );
          })
          .catch(function () {})
      );
    }
    if (typeof indexedDB !== "undefined" && indexedDB && typeof indexedDB.databases === "function") {
      jobs.push(
        indexedDB
          .databases()
          .then(function (databases) {
            return Promise.all(
              databases
                .filter(function (info) {
                  return info && info.name;
                })
                .map(function (info) {
                  return new Promise(function (resolve) {
                    var request;
                    try {
                      request = indexedDB.open(info.name);
                    } catch (error) {
                      resolve();
                      return;
                    }
                    request.onupgradeneeded = function () {
                      try {
                        request.transaction.abort();
                      } catch (error) {}
                    };
                    request.onerror = function () {
                      resolve();
                    };
                    request.onblocked = function () {
                      resolve();
                    };
                    request.onsuccess = function () {
                      var db = request.result;
                      var stores = Array.prototype.slice.call(db.objectStoreNames);
                      if (stores.length === 0) {
                        db.close();
                        resolve();
                        return;
                      }
                      try {
                        var transaction = db.transaction(stores, "readwrite");
                        var done = function () {
                          db.close();
                          resolve();
                        };
                        transaction.oncomplete = done;
                        transaction.onerror = done;
                        transaction.onabort = done;
                        stores.forEach(function (store) {
                          transaction.objectStore(store).clear();
                        });
                      } catch (error) {
                        db.close();
                        resolve();
                      }
                    };
                  });
                })
            );
          })
          .catch(function () {})
      );
    }
    if (typeof navigator !== "undefined" && navigator.serviceWorker && navigator.serviceWorker.getRegistrations) {
      jobs.push(
        navigator.serviceWorker
          .getRegistrations()
          .then(function (registrations) {
            return Promise.all(
              registrations.map(function (registration) {
                return registration.unregister().catch(function () {});
              })
            );
          })
          .catch(function () {})
      );
    }
    await Promise.all(jobs);
  } catch (error) {}
})();
