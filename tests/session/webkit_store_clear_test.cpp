// The sign-out's web store clear in a real WebKitGTK page under the shared Xvfb: a page
// served over loopback HTTP fills every store, the clear script runs, and a probe finds
// them empty (the databases themselves stay).

#include <string>

#include <nlohmann/json.hpp>

#include "base/url/url.h"
#include "gtk_fixture.h"
#include "https_server.h"
#include "session/sign_out.h"

namespace tessaran::session {
namespace {

using namespace platform::gtk::testing_support;
using tessaran::testing::Reply;
using tessaran::testing::StandInServer;

constexpr const char* kPage = R"(<!doctype html><title>stores</title><script>
async function seed() {
  localStorage.setItem('a', '1');
  sessionStorage.setItem('b', '2');
  const cache = await caches.open('c1');
  await cache.put('/x', new Response('y'));
  await new Promise((resolve, reject) => {
    const open = indexedDB.open('db1', 1);
    open.onupgradeneeded = () => open.result.createObjectStore('s1');
    open.onsuccess = () => {
      const tx = open.result.transaction(['s1'], 'readwrite');
      tx.objectStore('s1').put({ k: 1 }, 'key');
      tx.oncomplete = () => { open.result.close(); resolve(); };
      tx.onerror = reject;
    };
    open.onerror = reject;
  });
  await navigator.serviceWorker.register('/sw.js');
}
async function state() {
  const count = await new Promise((resolve) => {
    const open = indexedDB.open('db1');
    open.onsuccess = () => {
      const db = open.result;
      const req = db.transaction(['s1'], 'readonly').objectStore('s1').count();
      req.onsuccess = () => { db.close(); resolve(req.result); };
      req.onerror = () => { db.close(); resolve(-1); };
    };
    open.onerror = () => resolve(-1);
  });
  const dbs = (await indexedDB.databases()).map((d) => d.name);
  return { ls: localStorage.length, ss: sessionStorage.length, caches: (await caches.keys()).length,
           idb: count, dbs, sw: (await navigator.serviceWorker.getRegistrations()).length };
}
function report(kind, value) {
  location.href = 'tessaran-probe://' + kind + '?' + encodeURIComponent(JSON.stringify(value));
}
window.probeWhenClear = async function () {
  let s = await state();
  for (let i = 0; i < 200 && (s.ls || s.ss || s.caches || s.idb || s.sw); i++) {
    await new Promise((r) => setTimeout(r, 50));
    s = await state();
  }
  report('cleared', s);
};
seed().then(async () => report('seeded', await state()), (e) => report('seeded', { error: String(e) }));
</script>)";

class WebStoreClear : public GtkBackendTest {
 protected:
  void SetUp() override {
    GtkBackendTest::SetUp();
    // A skip raised in the base SetUp returns only from that function, so this one has to stop by
    // itself before it touches the host or the server.
    if (IsSkipped()) return;
    // The page sends its reports as navigations to this prefix. It has to stay loaded after the
    // first one, because the clear script and probeWhenClear are evaluated in it later.
    host_.refuse_containing = "tessaran-probe://";
    Reply page = Reply::text(200, kPage);
    page.content_type = "text/html";
    server_.route("GET", "/page.html", page);
    Reply worker = Reply::text(200, "self.addEventListener('fetch', () => {});");
    // Browsers accept a service worker script only with a JavaScript MIME type. With another type
    // register() rejects, and the seeding reports an error instead of counts.
    worker.content_type = "application/javascript";
    server_.route("GET", "/sw.js", worker);
  }
  std::optional<nlohmann::json> report(const std::string& kind) {
    const std::string prefix = "tessaran-probe://" + kind + "?";
    for (const auto& request : host_.navigations()) {
      if (!request.url.starts_with(prefix)) continue;
      return nlohmann::json::parse(percent_decode(request.url.substr(prefix.size())), nullptr, false);
    }
    return std::nullopt;
  }

  StandInServer server_{StandInServer::Mode::PlainHttp};
};

TEST_F(WebStoreClear, EmptiesEveryStoreAndKeepsTheDatabases) {
  platform::WindowSpec main;
  main.webview.label = "main";
  main.webview.url = "http://127.0.0.1:" + std::to_string(server_.port()) + "/page.html";
  main.inner_size = {800, 600};
  ASSERT_TRUE(platform_->create_window(main));
  ASSERT_TRUE(pump_until([&] { return report("seeded").has_value(); }));
  const auto seeded = *report("seeded");
  // A failed seed also reports as "seeded", with only an error key, so the wait above ends and the
  // message shows up here.
  ASSERT_FALSE(seeded.contains("error")) << seeded.dump();
  EXPECT_EQ(seeded["ls"], 1);
  EXPECT_EQ(seeded["ss"], 1);
  EXPECT_EQ(seeded["caches"], 1);
  EXPECT_EQ(seeded["idb"], 1);
  EXPECT_EQ(seeded["sw"], 1);

  ASSERT_TRUE(platform_->eval("main", std::string(web_store_clear_script())));
  // The clear works through asynchronous browser APIs, so the probe polls instead of looking once:
  // up to 200 rounds with 50 ms between them, at least 10 s if something remains. It then reports
  // the last state either way, so a leftover fails the checks below with its count. An idb of -1,
  // a failed read, also counts as not yet clear.
  ASSERT_TRUE(platform_->eval("main", "window.probeWhenClear();"));
  ASSERT_TRUE(pump_until([&] { return report("cleared").has_value(); }));
  const auto cleared = *report("cleared");
  EXPECT_EQ(cleared["ls"], 0) << cleared.dump();
  EXPECT_EQ(cleared["ss"], 0);
  EXPECT_EQ(cleared["caches"], 0);
  EXPECT_EQ(cleared["idb"], 0);
  EXPECT_EQ(cleared["sw"], 0);
  // The database name must survive while its store counts zero records: the script empties
  // databases and does not delete them.
  EXPECT_EQ(cleared["dbs"], nlohmann::json::array({"db1"}));
}

}  // namespace
}  // namespace tessaran::session
