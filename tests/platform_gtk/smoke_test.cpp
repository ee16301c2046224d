// The GTK backend on a real X server (an Xvfb of our own): a window whose webview loads
// its page from a custom scheme answered on a worker thread, bridge calls from the top
// frame of the window and of a child webview, a message delivered to the page, and a
// non-blank screenshot of the shown window.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "gtk_fixture.h"
#include "https_server.h"

namespace tessaran::platform::gtk {
namespace {

using namespace testing_support;

class GtkSmoke : public GtkBackendTest {
 protected:
  void SetUp() override {
    host_.pages = {
        {"/index.html", R"(<!doctype html><html><body style="background:#1e6fd9;margin:0">
<h1 style="color:white">Shell</h1>
<iframe src="tessaran-test://app/frame.html"></iframe>
<script>
const bridge = window.__TESSARAN_BRIDGE__;
const handler = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessaran);
bridge.addMessageListener((m) => bridge.invoke('got', m));
bridge.listen('tessaran://ping', (m) => bridge.invoke('heard', m)).then(() => bridge.invoke('listening', {}));
window.addEventListener('message', (e) => bridge.invoke('frame-report', {bridge: e.data}));
// A call made by hand, with a key given twice: the text reaches the host as written.
window.dispatchEvent(new CustomEvent('tessaran-bridge-call',
    {detail: JSON.stringify({id: 1e9, cmd: 'twice', payload: '{"a":1,"a":2}'})}));
bridge.invoke('echo', {word: 'hello', handler})
  .then((v) => bridge.invoke('answer', {value: v}))
  .then(() => bridge.invoke('raw', new Uint8Array([0, 1, 2, 255])))
  .then(() => bridge.invoke('fail', {}))
  .catch((e) => bridge.invoke('rejected', {error: e}));
</script></body></html>)"},
        {"/frame.html", R"(<!doctype html><script>
parent.postMessage(typeof window.__TESSARAN_BRIDGE__, '*');
</script>)"},
        {"/leaving.html", R"(<!doctype html><script>
const bridge = window.__TESSARAN_BRIDGE__;
bridge.invoke('before-leaving', {}).then(() => {
  location.href = 'tessaran-test://trusted/held.html';
  setTimeout(() => bridge.invoke('while-leaving', {}).then(
      () => bridge.invoke('while-leaving-answered', {}),
      (e) => bridge.invoke('while-leaving-refused', {error: e})), 300);
});
</script>)"},
        {"/held.html", R"(<!doctype html><script>window.__TESSARAN_BRIDGE__.invoke('arrived', {});</script>)"},
        {"/ticking.html", R"(<!doctype html><script>
setInterval(() => window.__TESSARAN_BRIDGE__.invoke('tick', {}).catch(() => undefined), 50);
</script>)"},
        {"/early.html", R"(<!doctype html><script>
const bridge = window.__TESSARAN_BRIDGE__;
bridge.addMessageListener((m) => bridge.invoke('got', m));
bridge.listen('tessaran://early', (m) => bridge.invoke('heard-early', m));
</script>)"},
        {"/child.html", R"(<!doctype html><script>
window.__TESSARAN_BRIDGE__.invoke('hello-from-child', {});
</script>)"},
    };
    for (const char* path : {"/p.html", "/a.html", "/o.html", "/s.html"})
      host_.pages[path] = host_.pages["/child.html"];
    GtkBackendTest::SetUp();
  }
};

TEST_F(GtkSmoke, WindowLoadsSchemePageAndBridgeRoundTrips) {
  WindowSpec spec;
  spec.webview.label = "main";
  spec.webview.url = "tessaran-test://app/index.html";
  spec.title = "Smoke";
  spec.inner_size = {640, 480};
  ASSERT_TRUE(platform_->create_window(spec));
  ASSERT_TRUE(platform_->is_visible("main").value());

  ASSERT_TRUE(pump_until([&] { return host_.find("answer") && host_.find("frame-report"); }));
  auto echo = host_.find("echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->label, "main");
  EXPECT_EQ(echo->url, "tessaran-test://app/index.html");
  EXPECT_TRUE(echo->top_frame);
  EXPECT_EQ(echo->payload["word"], "hello");
  ASSERT_TRUE(host_.find("twice"));
  EXPECT_EQ(host_.find("twice")->payload_text, R"({"a":1,"a":2})");
  // The page's own scripts cannot reach the handler behind the bridge.
  EXPECT_EQ(echo->payload["handler"], "undefined");
  // The answer came back to the page as the value the host gave.
  // Compared as JSON values: with several calls in flight the engine may hand the object
  // back with its keys in another order.
  EXPECT_EQ(nlohmann::json(host_.find("answer")->payload["value"]),
            nlohmann::json(Json{{"echo", {{"word", "hello"}, {"handler", "undefined"}}}}));
  // The bridge is not installed in iframes.
  EXPECT_EQ(host_.find("frame-report")->payload["bridge"], "undefined");

  // An error answer rejects the page's promise with the error value.
  ASSERT_TRUE(pump_until([&] { return host_.find("rejected").has_value(); }));
  EXPECT_EQ(host_.find("rejected")->payload["error"], "it failed");

  // A typed array arrives as a raw body.
  auto raw = host_.find("raw");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->bytes, (Bytes{0, 1, 2, 255}));

  // A message delivered to the page reaches its listeners as data.
  // Listening goes through the event plugin's command; events reach the callbacks by name.
  ASSERT_TRUE(pump_until([&] { return host_.find("listening").has_value(); }));
  EXPECT_EQ(host_.find("plugin:event|listen")->payload, (Json{{"event", "tessaran://ping"}}));
  Json message = {{"event", "tessaran://ping"}, {"payload", {{"text", "quote \" and </script>"}}}};
  ASSERT_TRUE(platform_->deliver_message("main", message.dump()));
  ASSERT_TRUE(pump_until([&] { return host_.find("got") && host_.find("heard"); }));
  EXPECT_EQ(host_.find("got")->payload, message);
  EXPECT_EQ(host_.find("heard")->payload, message);

  for (const auto& label : host_.scheme_labels) EXPECT_EQ(label, "main");
  EXPECT_TRUE(host_.terminated.empty());
}

// A call an init script makes at document start arrives: WebKit runs the bridge's own world
// before or after the page's scripts, in no set order, so one window in two lost it before.
TEST_F(GtkSmoke, ACallMadeAtDocumentStartArrivesInEveryWindow) {
  constexpr int kWindows = 6;
  for (int n = 0; n < kWindows; ++n) {
    WindowSpec spec;
    spec.webview.label = "start-" + std::to_string(n);
    spec.webview.url = "tessaran-test://app/held.html";
    spec.webview.init_scripts = {"window.__TESSARAN_BRIDGE__.invoke('at-start', {n: " + std::to_string(n) + "});"};
    ASSERT_TRUE(platform_->create_window(spec));
  }
  // Every page's own script calls too, once the document is parsed: when all of those came,
  // the document-start calls had long been made.
  ASSERT_TRUE(pump_until([&] { return host_.all("arrived").size() == kWindows; }));
  ASSERT_TRUE(pump_until([&] { return host_.all("at-start").size() == kWindows; }))
      << host_.all("at-start").size() << " of " << kWindows << " document-start calls arrived";
  std::set<std::string> labels;
  for (const auto& call : host_.all("at-start")) labels.insert(call.label);
  EXPECT_EQ(labels.size(), std::size_t{kWindows});
}

// The host registers a listener when the call arrives; an event it sends before the
// page has the reply still reaches the new listener.
TEST_F(GtkSmoke, AnEventSentBeforeTheListenReplyReachesTheListener) {
  host_.held_reply_command = "plugin:event|listen";
  WindowSpec spec;
  spec.webview.label = "main";
  spec.webview.url = "tessaran-test://app/early.html";
  spec.inner_size = {320, 240};
  ASSERT_TRUE(platform_->create_window(spec));
  ASSERT_TRUE(pump_until([&] { return host_.find("plugin:event|listen").has_value(); }));
  Json message = {{"event", "tessaran://early"}, {"payload", {{"n", 1}}}};
  ASSERT_TRUE(platform_->deliver_message("main", message.dump()));
  ASSERT_TRUE(pump_until([&] { return host_.find("got").has_value(); })) << "the page never received the event";
  host_.release_held();
  ASSERT_TRUE(pump_until([&] { return host_.find("heard-early").has_value(); }, 10s))
      << "the event sent while the listen was in flight was lost";
  EXPECT_EQ(host_.find("heard-early")->payload, message);
  EXPECT_EQ(host_.all("heard-early").size(), 1u);
}

// A page that starts a navigation elsewhere is still the caller until the new page
// commits: its calls never carry the URL it is leaving for.
TEST_F(GtkSmoke, CallsDuringANavigationCarryTheCommittedPage) {
  host_.held_path = "/held.html";
  WindowSpec spec;
  spec.webview.label = "main";
  spec.webview.url = "tessaran-test://app/leaving.html";
  ASSERT_TRUE(platform_->create_window(spec));
  ASSERT_TRUE(pump_until(
      [&] { return host_.find("while-leaving").has_value() || host_.find("while-leaving-refused").has_value(); }));
  for (const auto& call : host_.calls()) {
    if (call.command != "arrived") {
      EXPECT_EQ(call.url, "tessaran-test://app/leaving.html") << call.command;
    }
  }
  // The page the view shows is the one the sender checks go by, not the pending load's.
  auto shown = platform_->url("main");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, "tessaran-test://app/leaving.html");
  host_.release_held();
  ASSERT_TRUE(pump_until([&] { return host_.find("arrived").has_value(); }));
  EXPECT_EQ(host_.find("arrived")->url, "tessaran-test://trusted/held.html");
  EXPECT_EQ(platform_->url("main").value_or(""), "tessaran-test://trusted/held.html");
}

// A load the shell started towards another origin is pending: the page still shown, and
// its messages, are the old page's.
TEST_F(GtkSmoke, WhileANativeLoadIsPendingThePageAndItsCallsAreTheCommittedOnes) {
  host_.held_path = "/held.html";
  WindowSpec spec;
  spec.webview.label = "main";
  spec.webview.url = "tessaran-test://app/ticking.html";
  ASSERT_TRUE(platform_->create_window(spec));
  ASSERT_TRUE(pump_until([&] { return host_.find("tick").has_value(); }));
  ASSERT_TRUE(platform_->navigate("main", "tessaran-test://elsewhere/held.html"));
  const auto before = host_.all("tick").size();
  ASSERT_TRUE(pump_until([&] { return host_.all("tick").size() >= before + 3; }));
  auto shown = platform_->url("main");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, "tessaran-test://app/ticking.html");
  for (const auto& call : host_.all("tick")) EXPECT_EQ(call.url, "tessaran-test://app/ticking.html");
  host_.release_held();
  ASSERT_TRUE(pump_until([&] { return host_.find("arrived").has_value(); }));
  EXPECT_EQ(platform_->url("main").value_or(""), "tessaran-test://elsewhere/held.html");
}

TEST_F(GtkSmoke, ChildWebviewCallsCarryItsOwnLabel) {
  WindowSpec spec;
  spec.webview.label = "main";
  spec.webview.url = "tessaran-test://app/index.html";
  ASSERT_TRUE(platform_->create_window(spec));
  ChildWebviewSpec child;
  child.webview.label = "tab-1";
  child.webview.url = "tessaran-test://app/child.html";
  child.bounds = {10, 20, 300, 200};
  ASSERT_TRUE(platform_->add_child_webview("main", child));
  EXPECT_FALSE(platform_->add_child_webview("main", child));

  ASSERT_TRUE(pump_until([&] { return host_.find("hello-from-child").has_value(); }));
  auto call = host_.find("hello-from-child");
  EXPECT_EQ(call->label, "tab-1");
  EXPECT_EQ(call->url, "tessaran-test://app/child.html");
  auto bounds = platform_->bounds("tab-1");
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->width, 300);

  ASSERT_TRUE(platform_->close_webview("tab-1"));
  EXPECT_FALSE(platform_->url("tab-1"));
  EXPECT_FALSE(platform_->close_webview("main"));
}

// The web processes WebKit started for this test program, by pid.
std::set<pid_t> web_processes() {
  std::set<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
    if (pid <= 0) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const std::size_t close = line.rfind(')');
    const std::size_t open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && state != "Z" && line.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) {
      out.insert(pid);
    }
  }
  return out;
}

// Windows of one origin that ask to share the first one's web process run in it; a page of
// another origin, or a webview that asks for nothing, gets a process of its own.
TEST_F(GtkSmoke, OnlyPagesOfOneOriginShareAWebProcess) {
  WindowSpec first;
  first.webview.label = "main";
  first.webview.url = "tessaran-test://app/child.html";
  ASSERT_TRUE(platform_->create_window(first));
  ASSERT_TRUE(pump_until([&] { return host_.find("hello-from-child").has_value(); }));
  const std::set<pid_t> before = web_processes();
  ASSERT_FALSE(before.empty());

  const auto window = [](std::string label, std::string url, std::string share) {
    WindowSpec spec;
    spec.webview.label = std::move(label);
    spec.webview.url = std::move(url);
    spec.webview.share_process_with = std::move(share);
    spec.visible = false;
    return spec;
  };
  ASSERT_TRUE(platform_->create_window(window("preferences", "tessaran-test://app/p.html", "main")));
  ASSERT_TRUE(platform_->create_window(window("about", "tessaran-test://app/a.html", "main")));
  // Another host is another origin, even under the same scheme.
  ASSERT_TRUE(platform_->create_window(window("product", "tessaran-test://product/child.html", "main")));
  ASSERT_TRUE(platform_->create_window(window("own", "tessaran-test://app/o.html", "")));
  // A label that names no webview leaves the page on its own.
  ASSERT_TRUE(platform_->create_window(window("stray", "tessaran-test://app/s.html", "nobody")));
  const auto loaded = [&](const std::string& label) {
    for (const auto& call : host_.all("hello-from-child")) {
      if (call.label == label) return true;
    }
    return false;
  };
  ASSERT_TRUE(pump_until([&] {
    return loaded("preferences") && loaded("about") && loaded("product") && loaded("own") && loaded("stray");
  }));

  std::set<pid_t> started;
  for (pid_t pid : web_processes()) {
    if (!before.contains(pid)) started.insert(pid);
  }
  // "product", "own" and "stray"; the two shell windows went into the first one's process.
  EXPECT_EQ(started.size(), 3U);
  EXPECT_TRUE(host_.terminated.empty());
}

// Blue pixels of what the X server shows in the window, read back from the screen.
std::size_t blue_pixels_on_screen(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk_window) return 0;
  int width = gdk_window_get_width(gdk_window);
  int height = gdk_window_get_height(gdk_window);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_window, 0, 0, width, height);
  if (!shot) return 0;
  std::size_t blue = 0;
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_read_pixels(shot);
  for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      if (p[0] == 0x1e && p[1] == 0x6f && p[2] == 0xd9) ++blue;
    }
  }
  g_object_unref(shot);
  return blue;
}

TEST_F(GtkSmoke, ShownWindowIsNotBlank) {
  WindowSpec spec;
  spec.webview.label = "main";
  spec.webview.url = "tessaran-test://app/index.html";
  spec.title = "Screenshot";
  spec.inner_size = {400, 300};
  ASSERT_TRUE(platform_->create_window(spec));
  ASSERT_TRUE(pump_until([&] { return host_.find("answer").has_value(); }));

  GtkWindow* window = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next) {
    auto* candidate = GTK_WINDOW(it->data);
    const char* title = gtk_window_get_title(candidate);
    if (title && std::string(title) == "Screenshot") window = candidate;
  }
  g_list_free(toplevels);
  ASSERT_NE(window, nullptr);
  // The page paints its body blue; most of the window shows it once drawn.
  std::size_t blue = 0;
  EXPECT_TRUE(pump_until([&] {
    blue = blue_pixels_on_screen(window);
    return blue > 400u * 300u / 2;
  })) << "blue pixels: "
      << blue;
}

// A loopback port nobody listens on: bound, read, closed.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A page that cannot be loaded (a refused connection, a certificate nobody trusts) is
// reported with the engine's reason, once per load.
TEST_F(GtkSmoke, APageThatCannotBeLoadedIsReportedWithItsReason) {
  WindowSpec spec;
  spec.webview.label = "main";
  spec.webview.url = "tessaran-test://app/index.html";
  ASSERT_TRUE(platform_->create_window(spec));
  tessaran::testing::StandInServer untrusted;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/app";
  const std::string tls = untrusted.loopback_url("/app");
  for (const auto& [label, url] : {std::pair{"tab-1", refused}, std::pair{"tab-2", tls}}) {
    ChildWebviewSpec child;
    child.webview.label = label;
    child.webview.url = url;
    child.bounds = {0, 0, 300, 200};
    ASSERT_TRUE(platform_->add_child_webview("main", child));
  }
  ASSERT_TRUE(pump_until([&] { return host_.load_failures.size() >= 2; }));
  std::map<std::string, RecordingHost::LoadFailure> by_label;
  for (const auto& failure : host_.load_failures) by_label[failure.label] = failure;
  ASSERT_EQ(by_label.size(), 2u);
  EXPECT_EQ(by_label["tab-1"].url, refused);
  EXPECT_FALSE(by_label["tab-1"].error.empty());
  EXPECT_EQ(by_label["tab-2"].url, tls);
  EXPECT_FALSE(by_label["tab-2"].error.empty());
  // Each failed load finishes; nothing is reported twice.
  ASSERT_TRUE(pump_until([&] {
    return std::count(host_.finished_loads.begin(), host_.finished_loads.end(), "tab-1") >= 1 &&
           std::count(host_.finished_loads.begin(), host_.finished_loads.end(), "tab-2") >= 1;
  }));
  EXPECT_EQ(host_.load_failures.size(), 2u);
}

}  // namespace
}  // namespace tessaran::platform::gtk
