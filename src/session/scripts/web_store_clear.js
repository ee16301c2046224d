// Runs in every webview at sign-out: empties the page's web stores. Databases stay;
// only their contents go. Every failure is swallowed: a store the page lacks is fine.
(async function () {
  try {
    localStorage.clear();
  } catch (e) {}
  try {
    sessionStorage.clear();
  } catch (e) {}
  var jobs = [];
  if (window.caches && caches.keys) {
    jobs.push(
      (async function () {
        var names = await caches.keys();
        await Promise.all(
          names.map(function (name) {
            return caches.delete(name).catch(function () {});
          })
        );
      })().catch(function () {})
    );
  }
  if (window.indexedDB && indexedDB.databases) {
    var clearDatabase = function (name) {
      return new Promise(function (resolve) {
        var db = null;
        var finish = function () {
          try {
            if (db) db.close();
          } catch (e) {}
          resolve();
        };
        try {
          var request = indexedDB.open(name);
          request.onupgradeneeded = function () {
            try {
              request.transaction.abort();
            } catch (e) {}
          };
          request.onerror = function () {
            resolve();
          };
          request.onblocked = function () {};
          request.onsuccess = function () {
            try {
              db = request.result;
              var stores = Array.prototype.slice.call(db.objectStoreNames);
              if (stores.length === 0) return finish();
              var tx = db.transaction(stores, "readwrite");
              tx.oncomplete = finish;
              tx.onerror = finish;
              tx.onabort = finish;
              stores.forEach(function (store) {
                tx.objectStore(store).clear();
              });
            } catch (e) {
              finish();
            }
          };
        } catch (e) {
          finish();
        }
      });
    };
    jobs.push(
      (async function () {
        var list = await indexedDB.databases();
        await Promise.all(
          list
            .filter(function (info) {
              return info && info.name;
            })
            .map(function (info) {
              return clearDatabase(info.name);
            })
        );
      })().catch(function () {})
    );
  }
  if (navigator.serviceWorker && navigator.serviceWorker.getRegistrations) {
    jobs.push(
      (async function () {
        var registrations = await navigator.serviceWorker.getRegistrations();
        await Promise.all(
          registrations.map(function (registration) {
            return registration.unregister().catch(function () {});
          })
        );
      })().catch(function () {})
    );
  }
  await Promise.allSettled(jobs);
})();
