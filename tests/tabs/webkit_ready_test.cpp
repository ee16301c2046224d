// A product tab's page scripts in WebKitGTK under the shared Xvfb: the tab is built
// with the scripts the shell gives it, parked at once (as creation does), and its
// ready message still reaches the navigation handler through the page bridge.

#include <string>

#include "gtk_fixture.h"
#include "tabs/bridge_token.h"
#include "tabs/page_scripts.h"

namespace tessaran::tabs {
namespace {

using namespace platform::gtk::testing_support;
using platform::ChildWebviewSpec;
using platform::WindowSpec;

class ParkedTab : public GtkBackendTest {
 protected:
  void SetUp() override {
    host_.pages = {
        {"/blank.html", "<!doctype html><title>shell</title>"},
        // The product mounts a moment after load and then says it is ready.
        {"/app/spa.html", R"(<!doctype html><body><div id="app"></div><script>
setTimeout(() => { document.getElementById('app').textContent = 'board'; window.prerenderReady = true; }, 200);
</script></body>)"},
    };
    GtkBackendTest::SetUp();
  }
};

TEST_F(ParkedTab, ItsReadyMessageArrivesOnceWithTheToken) {
  WindowSpec main;
  main.webview.label = "main";
  main.webview.url = "tessaran-test://app/blank.html";
  main.inner_size = {800, 600};
  ASSERT_TRUE(platform_->create_window(main));

  auto scripts = tab_page_scripts({.locale = "en_US", .theme = "dark", .label = "tab-w", .current_work = {}});
  ASSERT_TRUE(scripts);
  ChildWebviewSpec tab;
  tab.webview.label = "tab-w";
  tab.webview.url = "tessaran-test://app/app/spa.html";
  tab.webview.user_agent = "Mozilla/5.0 AppleWebKit/605.1.15 TessaranDesktop/1.5.0";
  tab.webview.init_scripts = *scripts;
  tab.bounds = {0, 0, 800, 600};
  ASSERT_TRUE(platform_->add_child_webview("main", tab));
  ASSERT_TRUE(platform_->hide_webview("tab-w"));

  auto readies = [&] {
    std::vector<std::string> out;
    for (const auto& request : host_.navigations()) {
      if (request.webview_label == "tab-w" && request.url.starts_with("tessaran-ready://loaded?")) {
        out.push_back(request.url);
      }
    }
    return out;
  };
  ASSERT_TRUE(pump_until([&] { return !readies().empty(); }));
  pump_until([] { return false; }, 1s);  // a second message would come within this
  auto sent = readies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "tessaran-ready://loaded?url=tessaran-test%3A%2F%2Fapp%2Fapp%2Fspa.html&bridge=" + bridge_token());
}

}  // namespace
}  // namespace tessaran::tabs
