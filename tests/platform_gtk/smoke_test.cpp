// The GTK backend on a real X server (an Xvfb of our own): a window whose webview loads
// its page from a custom scheme answered on a worker thread, bridge calls from the top
// frame of the window and of a child webview, a message delivered to the page, and a
// non-blank snapshot of what was drawn.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/gtk/gtk_platform.h"
#include "temp_home.h"

namespace tessaran::platform::gtk {
namespace {

using namespace std::chrono_literals;

// One Xvfb for the whole program, started on the first test that needs it.
class Xvfb {
 public:
  static Xvfb& instance() {
    static Xvfb xvfb;
    return xvfb;
  }
  bool ready() const { return ready_; }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return;
    }
    // Xvfb writes the display number it picked once it accepts clients.
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return;
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // CI runs as root inside a container, where WebKit's bubblewrap sandbox cannot start.
    if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    ready_ = true;
  }
  pid_t pid_ = -1;
  bool ready_ = false;
};

struct Call {
  std::string label;
  std::string url;
  bool top_frame = false;
  std::string command;
  Json payload;
};

class RecordingHost final : public PlatformHost {
 public:
  ~RecordingHost() override {
    for (auto& t : workers_) t.join();
  }

  void on_window_event(const std::string&, WindowEvent&) override {}
  bool on_navigation(const NavigationRequest&) override { return true; }
  void on_new_window_requested(const std::string&, const std::string&) override {}
  void on_page_load(const std::string& label, LoadState state, const std::string&) override {
    if (state == LoadState::Finished) finished_loads.push_back(label);
  }
  void on_title_changed(const std::string&, const std::string&) override {}
  void on_process_terminated(const std::string& label, ProcessTerminationReason) override {
    terminated.push_back(label);
  }
  bool on_download_requested(const std::string&, const std::string&) override { return false; }

  void on_ipc_message(IpcMessage message) override {
    Call call{message.webview_label, message.url, message.top_frame, message.command,
              Json::parse(std::get<std::string>(message.payload))};
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    // Answer from another thread, as task commands do.
    workers_.emplace_back([reply = std::move(message.reply), call] {
      if (call.command == "fail") {
        reply(IpcAnswer{false, Json("it failed").dump()});
      } else {
        reply(IpcAnswer{true, Json{{"echo", call.payload}}.dump()});
      }
    });
  }

  void on_scheme_request(const std::string& scheme, SchemeRequest request, SchemeResponder responder) override {
    scheme_labels.push_back(request.webview_label);
    workers_.emplace_back([scheme, request = std::move(request), responder = std::move(responder)] {
      std::string path = request.url.substr(request.url.find("://app") + 6);
      auto page = pages().find(path);
      SchemeResponse response;
      if (scheme != "tessaran-test" || page == pages().end()) {
        response.status = 404;
        response.headers = {{"Content-Type", "text/plain"}};
        std::string text = "not found";
        response.body.assign(text.begin(), text.end());
      } else {
        response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
        response.body.assign(page->second.begin(), page->second.end());
      }
      responder(std::move(response));
    });
  }

  void on_menu_event(const std::string&) override {}
  void on_tray_event(const std::string&, const std::string&) override {}
  void on_notification_action(const Json&) override {}
  void on_second_instance(const std::vector<std::string>&, const std::filesystem::path&) override {}
  void on_system_resume() override {}
  void on_session_end() override {}

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::optional<Call> find(const std::string& command) const {
    for (const auto& c : calls()) {
      if (c.command == command) return c;
    }
    return std::nullopt;
  }

  std::vector<std::string> finished_loads;
  std::vector<std::string> terminated;
  std::vector<std::string> scheme_labels;

 private:
  static const std::map<std::string, std::string>& pages() {
    static const std::map<std::string, std::string> p = {
        {"/index.html", R"(<!doctype html><html><body style="background:#1e6fd9;margin:0">
<h1 style="color:white">Shell</h1>
<iframe src="tessaran-test://app/frame.html"></iframe>
<script>
const bridge = window.__TESSARAN_INTERNALS__;
const handler = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessaran);
bridge.addMessageListener((m) => bridge.invoke('got', m));
window.addEventListener('message', (e) => bridge.invoke('frame-report', {bridge: e.data}));
bridge.invoke('echo', {word: 'hello', handler})
  .then((v) => bridge.invoke('answer', {value: v}))
  .then(() => bridge.invoke('fail', {}))
  .catch((e) => bridge.invoke('rejected', {error: e}));
</script></body></html>)"},
        {"/frame.html", R"(<!doctype html><script>
parent.postMessage(typeof window.__TESSARAN_INTERNALS__, '*');
</script>)"},
        {"/child.html", R"(<!doctype html><script>
window.__TESSARAN_INTERNALS__.invoke('hello-from-child', {});
</script>)"},
    };
    return p;
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<std::thread> workers_;
};

// Runs the GTK loop until `done` or the limit (a guard against hanging, not a timing check).
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class GtkSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Xvfb::instance().ready()) GTEST_SKIP() << "no Xvfb to run the GTK backend on";
    auto created = GtkPlatform::create({home_.root() / "webview", "tessaran-test"});
    ASSERT_TRUE(created) << created.error();
    platform_ = std::move(*created);
    platform_->set_host(&host_);
    ASSERT_TRUE(platform_->register_uri_scheme("tessaran-test", {}));
  }
  void TearDown() override { platform_.reset(); }

  testing::TempHome home_;
  RecordingHost host_;
  std::unique_ptr<GtkPlatform> platform_;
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
  // The page's own scripts cannot reach the handler behind the bridge.
  EXPECT_EQ(echo->payload["handler"], "undefined");
  // The answer came back to the page as the value the host gave.
  EXPECT_EQ(host_.find("answer")->payload["value"], (Json{{"echo", {{"word", "hello"}, {"handler", "undefined"}}}}));
  // The bridge is not installed in iframes.
  EXPECT_EQ(host_.find("frame-report")->payload["bridge"], "undefined");

  // An error answer rejects the page's promise with the error value.
  ASSERT_TRUE(pump_until([&] { return host_.find("rejected").has_value(); }));
  EXPECT_EQ(host_.find("rejected")->payload["error"], "it failed");

  // A message delivered to the page reaches its listeners as data.
  Json message = {{"event", "tessaran://ping"}, {"payload", {{"text", "quote \" and </script>"}}}};
  ASSERT_TRUE(platform_->deliver_message("main", message.dump()));
  ASSERT_TRUE(pump_until([&] { return host_.find("got").has_value(); }));
  EXPECT_EQ(host_.find("got")->payload, message);

  for (const auto& label : host_.scheme_labels) EXPECT_EQ(label, "main");
  EXPECT_TRUE(host_.terminated.empty());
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
  })) << "blue pixels: " << blue;
}

}  // namespace
}  // namespace tessaran::platform::gtk
