#pragma once

// What the GTK backend tests share: an Xvfb of their own, a host that records what the
// backend reports and serves pages from the tessaran-test scheme on worker threads, and
// a loop pump with a limit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "dbus_fixture.h"
#include "missing_tool.h"
#include "platform/gtk/gtk_platform.h"
#include "temp_home.h"
#include "wait_until.h"
#include "xvfb.h"

namespace tessaran::platform::gtk::testing_support {

using namespace std::chrono_literals;

// The shared Xvfb, with the variables the GTK backend needs under it set once.
class Xvfb {
 public:
  static Xvfb& instance() {
    static Xvfb xvfb;
    return xvfb;
  }
  bool ready() const { return ready_; }

 private:
  Xvfb() {
    auto& server = tessaran::testing::Xvfb::instance();
    if (!server.ready()) return;
    setenv("DISPLAY", server.display().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // CI runs as root inside a container, where WebKit's bubblewrap sandbox cannot start.
    if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    // One private session bus for the whole program: GIO keeps one session connection per
    // process, and without an address GTK would autolaunch a daemon that outlives the tests.
    if (!DbusDaemon::session().address().empty()) DbusDaemon::session().use();
    // GLib's pool threads (WebKit reads the pages' streams on them) never end on their own
    // here: one ending just as the program exits is still freeing its per-thread slice cache,
    // and LeakSanitizer's check at exit reports that block as leaked. Kept alive and idle,
    // their memory stays reachable until the process ends.
    g_thread_pool_set_max_unused_threads(-1);
    g_thread_pool_set_max_idle_time(0);
    ready_ = true;
  }
  bool ready_ = false;
};

struct Call {
  std::string label;
  std::string url;
  bool top_frame = false;
  std::string command;
  Json payload;
  std::optional<Bytes> bytes;  // a raw body instead of JSON
  std::string payload_text;    // the JSON text as it arrived
};

class RecordingHost final : public PlatformHost {
 public:
  ~RecordingHost() override {
    release_held();
    for (auto& t : workers_) t.join();
  }

  void on_window_event(const std::string& label, WindowEvent& event) override {
    if (event.kind == WindowEvent::Kind::ThemeChanged) themes.emplace_back(label, event.theme);
  }
  bool on_navigation(const NavigationRequest& request) override {
    std::lock_guard lock(mutex_);
    navigations_.push_back(request);
    if (refuse_top_only && !request.top_frame) return true;
    return request.url.find(refuse_containing) == std::string::npos;
  }
  void on_new_window_requested(const std::string&, const std::string&) override {}
  void on_page_load(const std::string& label, LoadState state, const std::string&) override {
    if (state == LoadState::Finished) finished_loads.push_back(label);
  }
  bool on_page_load_failed(const std::string& label, const std::string& url, const std::string& error) override {
    load_failures.push_back({label, url, error});
    return show_load_failures;
  }
  struct LoadFailure {
    std::string label, url, error;
  };
  std::vector<LoadFailure> load_failures;
  bool show_load_failures = true;
  void on_title_changed(const std::string&, const std::string&) override {}
  void on_process_terminated(const std::string& label, ProcessTerminationReason) override {
    terminated.push_back(label);
  }
  // Refused unless a destination is set; then written there.
  bool on_download_requested(const std::string&, const std::string&) override {
    return download_destination.has_value();
  }
  DownloadDecision on_download_destination(const DownloadRequest& request) override {
    std::lock_guard lock(mutex_);
    download_requests.push_back(request);
    return DownloadDecision{true, download_destination};
  }
  void on_download_finished(const DownloadFinished& finished) override {
    std::lock_guard lock(mutex_);
    finished_downloads.push_back(finished);
  }
  std::optional<std::filesystem::path> download_destination;
  std::vector<DownloadRequest> download_requests;    // guarded by mutex_
  std::vector<DownloadFinished> finished_downloads;  // guarded by mutex_
  std::size_t finished_download_count() const {
    std::lock_guard lock(mutex_);
    return finished_downloads.size();
  }

  void on_ipc_message(IpcMessage message) override {
    Call call{message.webview_label, message.url, message.top_frame, message.command, Json(), std::nullopt, {}};
    if (auto* text = std::get_if<std::string>(&message.payload)) {
      call.payload = Json::parse(*text);
      call.payload_text = *text;
    } else {
      call.bytes = std::get<Bytes>(message.payload);
    }
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    // Answer from another thread, as task commands do.
    workers_.emplace_back([this, reply = std::move(message.reply), call] {
      if (call.command == held_reply_command) {
        std::unique_lock lock(hold_mutex_);
        hold_cv_.wait(lock, [this] { return released_; });
      }
      if (call.command == "fail") {
        reply(IpcAnswer{false, Json("it failed").dump()});
      } else {
        reply(IpcAnswer{true, Json{{"echo", call.payload}}.dump()});
      }
    });
  }

  void on_scheme_request(const std::string& scheme, SchemeRequest request, SchemeResponder responder) override {
    scheme_labels.push_back(request.webview_label);
    workers_.emplace_back([this, scheme, request = std::move(request), responder = std::move(responder)] {
      // Pages are found by path whatever the host, so tests can play other hosts.
      std::string after_scheme = request.url.substr(request.url.find("://") + 3);
      std::string path = after_scheme.substr(std::min(after_scheme.find('/'), after_scheme.size()));
      if (path == held_path) {
        // Held until the test lets it go, to keep a navigation provisional.
        std::unique_lock lock(hold_mutex_);
        hold_cv_.wait(lock, [this] { return released_; });
      }
      auto page = pages.find(path);
      SchemeResponse response;
      if (scheme != "tessaran-test" || page == pages.end()) {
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

  void on_menu_event(const std::string& id) override { menu_events.push_back(id); }
  void on_quit_requested() override { ++quit_requests; }
  void on_tray_event(const std::string& tray_id, const std::string& kind) override {
    tray_events.emplace_back(tray_id, kind);
  }
  void on_notification_action(const Json& extra) override { notification_actions.push_back(extra); }
  void on_second_instance(const std::vector<std::string>& args, const std::filesystem::path& cwd) override {
    second_instances.emplace_back(args, cwd);
  }
  void on_system_resume() override { ++resumes; }
  void on_session_end() override { ++session_ends; }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Call> all(const std::string& command) const {
    std::vector<Call> out;
    for (const auto& c : calls()) {
      if (c.command == command) out.push_back(c);
    }
    return out;
  }
  std::optional<Call> find(const std::string& command) const {
    for (const auto& c : calls()) {
      if (c.command == command) return c;
    }
    return std::nullopt;
  }

  // Pages served from tessaran-test://app, by path; set before the first load.
  std::map<std::string, std::string> pages;
  // Requests for this path, and calls of this command, are answered only after `release_held()`.
  std::string held_path = "\x01";
  std::string held_reply_command = "\x01";
  void release_held() {
    std::lock_guard lock(hold_mutex_);
    released_ = true;
    hold_cv_.notify_all();
  }

  // Navigations refused when their URL contains this text (top-frame ones only, when
  // `refuse_top_only`).
  std::string refuse_containing = "\x01";
  bool refuse_top_only = false;
  std::vector<NavigationRequest> navigations() const {
    std::lock_guard lock(mutex_);
    return navigations_;
  }
  std::vector<std::string> finished_loads;
  std::vector<std::string> menu_events;
  int quit_requests = 0;
  std::vector<std::pair<std::string, std::string>> tray_events;
  std::vector<Json> notification_actions;
  int resumes = 0;
  int session_ends = 0;
  std::vector<std::pair<std::string, Theme>> themes;
  std::vector<std::pair<std::vector<std::string>, std::filesystem::path>> second_instances;
  std::vector<std::string> terminated;
  std::vector<std::string> scheme_labels;

 private:
  mutable std::mutex mutex_;
  std::mutex hold_mutex_;
  std::condition_variable hold_cv_;
  bool released_ = false;
  std::vector<Call> calls_;
  std::vector<NavigationRequest> navigations_;
  std::vector<std::thread> workers_;
};

// Runs the GTK loop until `done` or the limit (a guard against hanging, not a timing check).
inline bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  if (done()) return true;
  return tessaran::testing::wait_until(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return done();
      },
      limit, 5ms);
}

class GtkBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Xvfb::instance().ready()) TESSARAN_SKIP_MISSING_TOOL("no Xvfb to run the GTK backend on");
    GtkPlatformOptions options;
    options.data_dir = home_.root() / "webview";
    options.identifier = "tessaran-test";
    // A dialog the test fails to answer ends the blocking call well within the test's time.
    options.user_wait_limit = 40s;
    auto created = GtkPlatform::create(options);
    ASSERT_TRUE(created) << created.error();
    platform_ = std::move(*created);
    platform_->set_host(&host_);
    ASSERT_TRUE(platform_->register_uri_scheme("tessaran-test", {}));
  }
  void TearDown() override { platform_.reset(); }

  tessaran::testing::TempHome home_;
  RecordingHost host_;
  std::unique_ptr<GtkPlatform> platform_;
};

}  // namespace tessaran::platform::gtk::testing_support
