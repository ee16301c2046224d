// The tab history round trip and the clearing script in WebKitGTK under the shared
// Xvfb: the reply channel meets the real engine's back list on the main thread, and
// the page's storage is really gone after the clearing script ran.

#include <algorithm>
#include <future>
#include <string>

#include "gtk_fixture.h"
#include "tabs/tab_commands.h"

namespace tessaran::tabs {
namespace {

using namespace platform::gtk::testing_support;
using platform::ChildWebviewSpec;
using platform::Json;
using platform::WindowSpec;
using platform::gtk::GtkPlatform;

class WebkitTab : public GtkBackendTest {
 protected:
  void SetUp() override {
    host_.pages = {
        {"/blank.html", "<!doctype html><title>shell</title>"},
        {"/a.html", "<!doctype html><title>a</title><p>a</p>"},
        {"/b.html", "<!doctype html><title>b</title><p>b</p>"},
        // Reports what it finds stored, then stores a value and a database row.
        {"/store.html", R"(<!doctype html><body><script>
const open = indexedDB.open("shelf", 1);
open.onupgradeneeded = () => open.result.createObjectStore("rows");
open.onsuccess = () => {
  const db = open.result;
  const count = db.transaction("rows").objectStore("rows").count();
  count.onsuccess = () => {
    window.__TESSARAN_BRIDGE__.invoke("report", { local: localStorage.getItem("k"), rows: count.result });
    localStorage.setItem("k", "1");
    const put = db.transaction("rows", "readwrite");
    put.objectStore("rows").put("v", "key");
    put.oncomplete = () => { db.close(); window.__TESSARAN_BRIDGE__.invoke("stored", {}); };
  };
};
</script></body>)"},
    };
    GtkBackendTest::SetUp();
    if (IsSkipped()) return;
    WindowSpec main;
    main.webview.label = "main";
    main.webview.url = "tessaran-test://app/blank.html";
    main.inner_size = {800, 600};
    ASSERT_TRUE(platform_->create_window(main));
  }

  void open_tab(const std::string& path) {
    ChildWebviewSpec tab;
    tab.webview.label = "tab-h";
    tab.webview.url = "tessaran-test://app" + path;
    tab.bounds = {0, 0, 800, 600};
    ASSERT_TRUE(platform_->add_child_webview("main", tab));
    ASSERT_TRUE(pump_until([&] { return current_url().ends_with(path) && loads() >= 1; }));
  }

  std::size_t loads() const { return std::count(host_.finished_loads.begin(), host_.finished_loads.end(), "tab-h"); }

  std::string current_url() {
    auto url = platform_->url("tab-h");
    return url ? *url : std::string();
  }

  // Asks from another thread, as the task command does, while this thread runs the loop.
  bool ask(bool go_back) {
    auto answer = std::async(std::launch::async, [this, go_back] {
      return await_history_reply(
          [this, go_back](HistoryReply reply) -> Result<void> {
            platform_->loop().post([this, go_back, reply = std::move(reply)] {
              auto can = platform_->can_go_back("tab-h");
              const bool yes = can && *can;
              if (go_back && yes) (void)platform_->go_back("tab-h");
              reply(yes);
            });
            return {};
          },
          "tab-h", go_back ? "go-back" : "can-go-back");
    });
    EXPECT_TRUE(pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return answer.get();
  }
};

TEST_F(WebkitTab, GoBackRoundTrip) {
  open_tab("/a.html");
  EXPECT_FALSE(ask(false));
  ASSERT_TRUE(platform_->navigate("tab-h", "tessaran-test://app/b.html"));
  ASSERT_TRUE(pump_until([&] { return current_url().ends_with("/b.html") && loads() >= 2; }));
  EXPECT_TRUE(ask(false));
  EXPECT_TRUE(current_url().ends_with("/b.html"));  // asking moves nothing
  EXPECT_TRUE(ask(true));
  ASSERT_TRUE(pump_until([&] { return current_url().ends_with("/a.html") && loads() >= 3; }));
  EXPECT_FALSE(ask(true));
}

TEST_F(WebkitTab, AClosedTabAnswersFalse) {
  open_tab("/a.html");
  ASSERT_TRUE(platform_->navigate("tab-h", "tessaran-test://app/b.html"));
  ASSERT_TRUE(pump_until([&] { return current_url().ends_with("/b.html"); }));
  ASSERT_TRUE(platform_->close_webview("tab-h"));
  EXPECT_FALSE(ask(true));
}

// Loads the page (again) and gives what it found stored.
Json load_store(GtkPlatform& platform, RecordingHost& host, bool reload) {
  const auto reports = host.all("report").size();
  const auto stored = host.all("stored").size();
  if (reload) {
    EXPECT_TRUE(platform.reload("tab-h", false));
  }
  EXPECT_TRUE(pump_until([&] { return host.all("report").size() > reports && host.all("stored").size() > stored; }));
  auto all = host.all("report");
  return all.empty() ? Json() : all.back().payload;
}

TEST_F(WebkitTab, StorageIsReallyClearedByTheScriptAndByTheDataStore) {
  open_tab("/store.html");
  EXPECT_EQ(load_store(*platform_, host_, false), (Json{{"local", nullptr}, {"rows", 0}}));
  EXPECT_EQ(load_store(*platform_, host_, true), (Json{{"local", "1"}, {"rows", 1}}));

  // The page's own clearing: storage emptied, the database kept but its rows gone.
  ASSERT_TRUE(platform_->eval("tab-h", std::string(clear_app_data_script())));
  pump_until([] { return false; }, 1s);
  EXPECT_EQ(load_store(*platform_, host_, true), (Json{{"local", nullptr}, {"rows", 0}}));

  // The data store's page storage, with no page's help.
  EXPECT_EQ(load_store(*platform_, host_, true), (Json{{"local", "1"}, {"rows", 1}}));
  ASSERT_TRUE(platform_->clear_page_storage());
  EXPECT_EQ(load_store(*platform_, host_, true), (Json{{"local", nullptr}, {"rows", 0}}));
}

}  // namespace
}  // namespace tessaran::tabs
