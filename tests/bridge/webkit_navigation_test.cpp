// The tab handlers of the page bridge on a WebKitGTK tab under the shared Xvfb: an
// iframe of a host the policy does not admit loads, while the same host as a top-level
// navigation is cancelled and the page stays; a window.open opens no window.

#include <string>

#include <gmock/gmock.h>
#include "bridge/bridge.h"
#include "bridge/haptic_state.h"
#include "bridge/opener_state.h"

#include "gtk_fixture.h"
#include "missing_tool.h"
#include "tabs/desktop_state.h"

namespace tessaran::bridge {
namespace {

using namespace platform::gtk::testing_support;

// Drives a real WebKitGTK backend and checks what a page may load and which scripts it gets. The
// pages below are looked up by path alone, so the hosts app and other share one table. The first
// test lets page.html embed a frame that reports to its parent, whose title change tells the test
// that the frame has loaded, and then tries a top-level move and a window.open. The second test
// uses a fixture of its own and asks two documents in turn whether an init script ran in them.
const std::map<std::string, std::string> kPages = {
    {"/blank.html", "<!doctype html><title>shell</title>"},
    {"/app/page.html", R"(<!doctype html><title>page</title><body>
<script>addEventListener('message', (e) => { if (e.data === 'embed-loaded') document.title = 'embed-loaded'; });</script>
<iframe src="tessaran-test://other/embed.html"></iframe></body>)"},
    {"/embed.html", "<!doctype html><script>parent.postMessage('embed-loaded', '*');</script>embed"},
    {"/top.html", "<!doctype html><title>moved</title>"},
};

class WebkitTab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Xvfb::instance().ready()) TESSARAN_SKIP_MISSING_TOOL("no Xvfb to run the GTK backend on");
    platform::gtk::GtkPlatformOptions options;
    options.data_dir = home_.root() / "webview";
    options.identifier = "tessaran-test";
    auto created = platform::gtk::GtkPlatform::create(options);
    ASSERT_TRUE(created) << created.error();
    platform_ = std::move(*created);
    framework::AppBuilder builder;
    builder.identifier("tessaran-test")
        .emplace_state<tabs::DesktopState>()
        .emplace_state<HapticState>()
        .emplace_state<OpenerState>()
        .register_uri_scheme("tessaran-test",
                             [](framework::App&, platform::SchemeRequest request, platform::SchemeResponder respond) {
                               std::string rest = request.url.substr(request.url.find("://") + 3);
                               auto page = kPages.find(rest.substr(std::min(rest.find('/'), rest.size())));
                               platform::SchemeResponse response;
                               std::string text = page == kPages.end() ? "not found" : page->second;
                               response.status = page == kPages.end() ? 404 : 200;
                               response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
                               response.body.assign(text.begin(), text.end());
                               respond(std::move(response));
                             });
    auto built = std::move(builder).build(*platform_);
    ASSERT_TRUE(built) << built.error().text;
    app_ = *built;
    app_->start();
  }
  void TearDown() override {
    // gtest calls TearDown after a skipped or failed SetUp too, hence the test of app_. The order
    // is to stop the app, drop it, and then destroy the backend it was built on.
    if (app_) app_->stop();  // handles still held elsewhere may then outlive the backend
    app_.reset();
    platform_.reset();
  }

  tessaran::testing::TempHome home_;
  std::unique_ptr<platform::gtk::GtkPlatform> platform_;
  std::optional<framework::App> app_;
};

TEST_F(WebkitTab, ForeignIframeLoadsTopLevelStaysAndNoWindowOpens) {
  platform::WindowSpec main;
  main.webview.label = "main";
  main.webview.url = "tessaran-test://app/blank.html";
  main.inner_size = {800, 600};
  ASSERT_TRUE(app_->create_window(main));

  std::vector<std::string> titles;
  auto handlers = tab_handlers("tab-w");
  // The test's scheme stands in for the product host: the tab's own page may load.
  handlers.on_navigation = [bridge = handlers.on_navigation](framework::App& app,
                                                             const platform::NavigationRequest& request) {
    // bridge is a copy of the handler taken before it was replaced, so this does not call itself.
    // One exact address is let through; other requests, the move to top.html among them, get the
    // bridge's own answer.
    return request.url == "tessaran-test://app/app/page.html" || bridge(app, request);
  };
  handlers.on_title_changed = [&](framework::App&, const std::string&, const std::string& title) {
    titles.push_back(title);
  };
  platform::ChildWebviewSpec tab;
  tab.webview.label = "tab-w";
  tab.webview.url = "tessaran-test://app/app/page.html";
  tab.bounds = {0, 0, 800, 600};
  ASSERT_TRUE(app_->add_child_webview("main", tab, handlers));

  // The iframe's host is not admitted, yet as a subframe it loads.
  ASSERT_TRUE(pump_until([&] { return std::find(titles.begin(), titles.end(), "embed-loaded") != titles.end(); }));

  std::vector<std::string> new_tabs;
  app_->listen(std::string(kTabNewTabEvent),
               [&](const framework::Event& event) { new_tabs.push_back(event.payload.dump()); });
  auto webview = app_->get_webview("tab-w");
  ASSERT_TRUE(webview);
  ASSERT_TRUE(webview->eval("location.href = 'tessaran-test://other/top.html';"));
  ASSERT_TRUE(webview->eval("window.open('https://www.tessaran.com/app/x');"));
  // The condition never holds, so this pumps the loop for the full two seconds: an unwanted load
  // or window needs time to appear before its absence means anything.
  pump_until([] { return false; }, 2s);
  EXPECT_EQ(std::find(titles.begin(), titles.end(), "moved"), titles.end());
  auto url = webview->url();
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "tessaran-test://app/app/page.html");
  EXPECT_FALSE(app_->get_window("tab-w"));
  // Passes with no event at all; an event that does arrive must carry the force flag in its
  // payload.
  for (const auto& payload : new_tabs) EXPECT_THAT(payload, ::testing::HasSubstr("\"force\":true"));
}

}  // namespace
}  // namespace tessaran::bridge

namespace tessaran::bridge {
namespace {

// The user-script allow list: scripts with a secret run only in documents it names.
class WebkitScripts : public platform::gtk::testing_support::GtkBackendTest {
 protected:
  void SetUp() override {
    host_.pages = {{"/blank.html", "<!doctype html><title>shell</title>"},
                   {"/app/page.html", "<!doctype html><title>plain</title>"}};
    GtkBackendTest::SetUp();
  }
};

TEST_F(WebkitScripts, InitScriptsRunOnlyInAllowedDocuments) {
  platform::WindowSpec main;
  main.webview.label = "main";
  main.webview.url = "tessaran-test://app/blank.html";
  main.webview.init_scripts = {"window.__secret = 1;"};
  main.webview.init_script_origins = {"tessaran-test://app/*"};
  ASSERT_TRUE(platform_->create_window(main));
  // Asks the document whether the script ran, once it has loaded.
  auto probe = [&](std::size_t loads) {
    // finished_loads keeps growing, so the second probe waits for two. EXPECT is used because the
    // lambda returns a value, which gtest's ASSERT macros do not allow; a timeout is recorded and
    // the probe goes on.
    EXPECT_TRUE(pump_until([&] { return host_.finished_loads.size() >= loads; }, 30s));
    // The count taken first tells the new answer from the one an earlier probe left.
    const auto before = host_.all("probe").size();
    // Comparing with === gives false when __secret is missing, so the payload holds a boolean
    // either way.
    EXPECT_TRUE(platform_->eval("main",
                                "window.__TESSARAN_BRIDGE__.invoke('probe', {secret: window.__secret === 1, "
                                "url: location.href})"));
    EXPECT_TRUE(pump_until([&] { return host_.all("probe").size() > before; }, 30s));
    auto calls = host_.all("probe");
    // After a timeout the list may be empty, and back() on it would be undefined behaviour; a null
    // value lets the caller's checks fail with a message instead.
    return calls.empty() ? framework::Json() : calls.back().payload;
  };
  auto own = probe(1);
  EXPECT_EQ(own["secret"], true) << own.dump();
  ASSERT_TRUE(platform_->navigate("main", "tessaran-test://other/app/page.html"));
  auto other = probe(2);
  // The address shows that the second document answered, so the false secret below is not a late
  // answer from the first page.
  EXPECT_EQ(other["url"], "tessaran-test://other/app/page.html") << other.dump();
  EXPECT_EQ(other["secret"], false) << other.dump();
}

}  // namespace
}  // namespace tessaran::bridge
