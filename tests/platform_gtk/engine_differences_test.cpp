// Where WebKitGTK behaves unlike the engine the program was first written for, and what
// the backend does about it. When one of these fails after an engine update, revisit the
// choice recorded in ARCHITECTURE.md.

#include "gtk_fixture.h"
// After gtest: X11's macros (None, Bool, Status) would break its headers.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace tessaran::platform::gtk {
namespace {

using namespace testing_support;

class EngineDifferences : public GtkBackendTest {
 protected:
  void SetUp() override {
    host_.pages = {
        {"/blank.html", "<!doctype html><title>shell</title>"},
        {"/ticker.html", R"(<!doctype html><script>
let n = 0;
setInterval(() => window.__TESSARAN_BRIDGE__.invoke('tick',
    {n: ++n, visibility: document.visibilityState}), 50);
</script>)"},
        {"/frames.html", R"(<!doctype html><body>
<iframe src="tessaran-test://other/frame.html"></iframe>
<script>
const bridge = window.__TESSARAN_BRIDGE__;
window.addEventListener('message', async () => {
  await bridge.invoke('frame-loaded', {});
  location.href = 'tessaran-test://other/top.html';
  // Still here: the top-level navigation was cancelled.
  setTimeout(() => bridge.invoke('top-refused', {}), 500);
});
</script></body>)"},
        {"/frame.html", "<!doctype html><script>parent.postMessage('loaded', '*');</script>"},
        {"/top.html", "<!doctype html><script>window.__TESSARAN_BRIDGE__.invoke('top-loaded', {});</script>"},
        {"/shell-burst.html", R"(<!doctype html><script>
const bridge = window.__TESSARAN_BRIDGE__;
bridge.invoke('ready', {}).then(() => {
  const schemes = ['tessaran-web-event://emit', 'tessaran-tab://open', 'tessaran-ready://loaded'];
  for (let i = 0; i < 30; i++) bridge.shellMessage(schemes[i % 3] + '?n=' + i + '&bridge=t');
  bridge.shellMessage('https://elsewhere.example/?n=x');
  setTimeout(() => bridge.invoke('burst-done', {url: location.href}), 300);
});
</script>)"},
        {"/chained.html", R"(<!doctype html><script>
window.__TESSARAN_BRIDGE__.invoke('ready', {}).then(() => {
  let i = 0;
  const next = () => {
    location.href = 'tessaran-msg://event/' + i++;
    if (i < 20) setTimeout(next, 0);
    else setTimeout(() => window.__TESSARAN_BRIDGE__.invoke('burst-done', {}), 500);
  };
  next();
});
</script>)"},
        {"/timers.html", R"(<!doctype html><script>
window.__TESSARAN_BRIDGE__.invoke('ready', {}).then(() => {
  for (let i = 0; i < 20; i++) setTimeout(() => { location.href = 'tessaran-msg://event/' + i; }, 0);
  setTimeout(() => window.__TESSARAN_BRIDGE__.invoke('burst-done', {}), 500);
});
</script>)"},
        {"/framed-link.html", R"(<!doctype html><body style="margin:0">
<iframe src="tessaran-test://other/top-link.html"
        style="position:fixed;left:0;top:0;width:100%;height:100%;border:0"></iframe>
<script>
window.addEventListener('message', () => window.__TESSARAN_BRIDGE__.invoke('frame-ready', {}));
</script></body>)"},
        {"/top-link.html", R"(<!doctype html><body style="margin:0">
<a href="tessaran-test://app/replaced.html" target="_top"
   style="display:block;width:100%;height:100vh;background:#c33">take over the tab</a>
<script>parent.postMessage('ready', '*');</script></body>)"},
        {"/replaced.html", "<!doctype html><script>window.__TESSARAN_BRIDGE__.invoke('replaced', {});</script>"},
        {"/burst.html", R"(<!doctype html><script>
window.__TESSARAN_BRIDGE__.invoke('ready', {}).then(() => {
  for (let i = 0; i < 20; i++) location.href = 'tessaran-msg://event/' + i;
  setTimeout(() => window.__TESSARAN_BRIDGE__.invoke('burst-done', {}), 500);
});
</script>)"},
    };
    GtkBackendTest::SetUp();
  }

  void open_main(const std::string& page) {
    WindowSpec spec;
    spec.webview.label = "main";
    spec.webview.url = "tessaran-test://app/" + page;
    spec.inner_size = {500, 400};
    ASSERT_TRUE(platform_->create_window(spec));
  }
};

// A hidden tab is parked outside the window rather than unmapped: the page still counts
// as visible, so its timers run at full rate and it keeps working behind the shell.
TEST_F(EngineDifferences, HiddenChildWebviewKeepsRunningAndVisible) {
  open_main("blank.html");
  ChildWebviewSpec tab;
  tab.webview.label = "tab-1";
  tab.webview.url = "tessaran-test://app/ticker.html";
  tab.bounds = {0, 0, 500, 400};
  ASSERT_TRUE(platform_->add_child_webview("main", tab));
  ASSERT_TRUE(pump_until([&] { return !host_.all("tick").empty(); }));

  ASSERT_TRUE(platform_->hide_webview("tab-1"));
  pump_until([] { return false; }, 1s);  // let the hide reach the web process
  const auto seen = host_.all("tick").size();
  ASSERT_TRUE(pump_until([&] { return host_.all("tick").size() >= seen + 10; }));
  auto ticks = host_.all("tick");
  for (std::size_t i = seen; i < ticks.size(); ++i) EXPECT_EQ(ticks[i].payload["visibility"], "visible") << i;

  // Shown again, it is where it was and still running.
  ASSERT_TRUE(platform_->show_webview("tab-1"));
  auto bounds = platform_->bounds("tab-1");
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->x, 0);
  EXPECT_EQ(bounds->width, 500);
}

// WebKitGTK asks the navigation policy for iframe loads too, without naming the frame.
// The backend asks the top document, so an iframe from another host loads while a
// top-level navigation to that host is cancelled.
TEST_F(EngineDifferences, SubframeLoadsAreToldApartFromTopLevelNavigations) {
  host_.refuse_containing = "://other/";
  host_.refuse_top_only = true;
  open_main("frames.html");
  ASSERT_TRUE(pump_until([&] { return host_.find("frame-loaded").has_value(); }));
  ASSERT_TRUE(pump_until([&] { return host_.find("top-refused").has_value(); }));

  std::map<std::string, bool> top_frame;
  for (const auto& n : host_.navigations()) {
    EXPECT_EQ(n.webview_label, "main");
    top_frame[n.url] = n.top_frame;
  }
  EXPECT_EQ(top_frame.at("tessaran-test://app/frames.html"), true);
  EXPECT_EQ(top_frame.at("tessaran-test://other/frame.html"), false);
  EXPECT_EQ(top_frame.at("tessaran-test://other/top.html"), true);
  EXPECT_EQ(platform_->url("main").value(), "tessaran-test://app/frames.html");
}

// A click inside a cross-origin iframe on a link with target="_top" is a user gesture in
// the focused frame, which the frame guess takes for a subframe load. The load starting in
// the main frame gives it away: it is decided again as a top-frame navigation, and the
// refusal stops it. The click is a real one, through the X server.
TEST_F(EngineDifferences, AFramesLinkToTheTopIsDecidedAsTheTopFrames) {
  host_.refuse_containing = "/replaced.html";
  host_.refuse_top_only = true;
  open_main("framed-link.html");
  ASSERT_TRUE(pump_until([&] { return host_.find("frame-ready").has_value(); })) << "the framed page never loaded";

  GtkWidget* view = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
    if (child && GTK_IS_OVERLAY(child)) view = gtk_bin_get_child(GTK_BIN(child));
  }
  g_list_free(toplevels);
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(view) && gtk_widget_get_window(view); }))
      << "the window never showed";
  gint x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(view), &x, &y);
  GtkAllocation area;
  gtk_widget_get_allocation(view, &area);
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XTestFakeMotionEvent(display, -1, x + area.x + area.width / 2, y + area.y + area.height / 2, 0);
  XTestFakeButtonEvent(display, 1, True, 0);
  XTestFakeButtonEvent(display, 1, False, 0);
  XFlush(display);

  const std::string target = "tessaran-test://app/replaced.html";
  auto decided_as_top = [&] {
    for (const auto& n : host_.navigations()) {
      if (n.url == target && n.top_frame) return true;
    }
    return false;
  };
  ASSERT_TRUE(pump_until(decided_as_top)) << "the link's load was never decided as the top frame's";
  // The tab keeps its page: the load was stopped, the refused page never ran.
  auto answer = host_.calls().size();
  ASSERT_TRUE(platform_->eval("main", "window.__TESSARAN_BRIDGE__.invoke('still-here', {url: location.href})"));
  ASSERT_TRUE(pump_until([&] { return host_.calls().size() > answer && host_.find("still-here"); }))
      << "the page stopped answering";
  EXPECT_EQ(host_.find("still-here")->payload["url"], "tessaran-test://app/framed-link.html");
  EXPECT_FALSE(host_.find("replaced"));
  EXPECT_EQ(platform_->url("main").value_or(""), "tessaran-test://app/framed-link.html");
}

// Page-to-shell messages sent by setting location.href to a private scheme get lost in
// WebKitGTK: each new navigation cancels the policy check of the one before, so a burst
// reaches the shell as its last message only. Shell messages go over the bridge instead.
TEST_F(EngineDifferences, LocationHrefMessagesCollapseToTheLast) {
  host_.refuse_containing = "tessaran-msg:";
  open_main("burst.html");
  ASSERT_TRUE(pump_until([&] { return host_.find("burst-done").has_value(); }));
  std::vector<std::string> messages;
  for (const auto& n : host_.navigations()) {
    if (n.url.rfind("tessaran-msg:", 0) == 0) messages.push_back(n.url);
  }
  ASSERT_FALSE(messages.empty());
  EXPECT_LT(messages.size(), 20u);
  EXPECT_EQ(messages.back(), "tessaran-msg://event/19");
}

// Where the loss stops: one assignment per task, each follow-up scheduled by the task
// before it (the event bridge's queue), arrives whole and in order. Twenty timers queued
// at once still run back to back before the navigations start, and collapse.
TEST_F(EngineDifferences, LocationHrefMessagesSurviveOnlyWhenChainedOnePerTask) {
  host_.refuse_containing = "tessaran-msg:";
  auto sent = [&] {
    std::vector<std::string> messages;
    for (const auto& n : host_.navigations()) {
      if (n.url.rfind("tessaran-msg:", 0) == 0) messages.push_back(n.url);
    }
    return messages;
  };
  open_main("chained.html");
  ASSERT_TRUE(pump_until([&] { return host_.find("burst-done").has_value(); }));
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) expected.push_back("tessaran-msg://event/" + std::to_string(i));
  EXPECT_EQ(sent(), expected);

  ASSERT_TRUE(platform_->destroy_window("main"));
  pump_until([] { return false; }, std::chrono::seconds(1));
  const auto before = sent().size();
  open_main("timers.html");
  ASSERT_TRUE(pump_until([&] { return host_.all("burst-done").size() == 2; }));
  const auto after = sent();
  EXPECT_LT(after.size() - before, 20u);
  EXPECT_EQ(after.back(), "tessaran-msg://event/19");
}

// The answer to the loss above: shell-message URLs handed to the bridge reach the
// navigation handler once each, in order, as top-frame requests, and the page stays.
// Other URLs are not taken as shell messages.
TEST_F(EngineDifferences, ShellMessagesOverTheBridgeArriveOnceInOrder) {
  host_.refuse_containing = "?n=";
  open_main("shell-burst.html");
  auto done = [&] { return host_.find("burst-done"); };
  ASSERT_TRUE(pump_until([&] { return done().has_value(); }));
  std::vector<std::string> messages;
  for (const auto& n : host_.navigations()) {
    if (n.url.find("?n=") == std::string::npos) continue;
    EXPECT_EQ(n.webview_label, "main");
    EXPECT_TRUE(n.top_frame);
    messages.push_back(n.url);
  }
  const char* schemes[] = {"tessaran-web-event://emit", "tessaran-tab://open", "tessaran-ready://loaded"};
  std::vector<std::string> expected;
  for (int i = 0; i < 30; ++i)
    expected.push_back(std::string(schemes[i % 3]) + "?n=" + std::to_string(i) + "&bridge=t");
  EXPECT_EQ(messages, expected);
  EXPECT_EQ(done()->payload["url"], "tessaran-test://app/shell-burst.html");
}

}  // namespace
}  // namespace tessaran::platform::gtk
