/*
 * Builds a real application on a headless platform and swaps the health module's outward calls for
 * callbacks that append text entries to one shared trace, so a case can check order across
 * different kinds of effect. The constructor resets the process-wide report hub, installs health
 * with those callbacks, starts the app and, unless told otherwise, opens a main window with child
 * webviews. A case then injects process failures, runs queued thread bodies by hand and compares
 * the drained trace with expected strings. The destructor stops the app before unbinding the hub.
 */
#pragma once

// One application on the headless desktop with health installed, a fake clock, and every
// neighbour recorded into one ordered trace: reports ("report:<operation>"), breadcrumbs
// ("crumb:<message>"), events, reloads, restores, flushes, restarts and exits.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log_capture.h"
#include "base/log/report_scope.h"
#include "fake_clock.h"
#include "framework/app.h"
#include "health/health.h"
#include "platform/headless/headless_platform.h"

namespace tessaran::health::testing {

using namespace std::chrono_literals;

class Trace {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so a caller can walk it while other threads go on adding.
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

class TraceClient final : public report::ReportClient {
 public:
  explicit TraceClient(Trace& trace) : trace_(trace) {
    // The lambda holds this object's address, so the client must stay where it was built;
    // make_shared constructs it in place. Returning the crumb unchanged means the hook only
    // observes.
    options_.before_breadcrumb = [this](report::Breadcrumb crumb) -> std::optional<report::Breadcrumb> {
      trace_.add("crumb:" + crumb.message.value_or(""));
      return crumb;
    };
  }
  const report::ClientOptions& options() const override { return options_; }
  void capture_event(const report::ReportEvent& event) override {
    auto it = event.tags.find("shell.operation");
    // The operation tag wins over the message. An event with neither is still recorded, as a bare
    // "report:".
    trace_.add("report:" + (it == event.tags.end() ? event.message.value_or("") : it->second));
  }

 private:
  Trace& trace_;
  report::ClientOptions options_;
};

inline bool test_tab_label(std::string_view label) {
  return label == "home" || label == "tools" || label == "explore" || label == "library" || label == "projects";
}

class Harness {
 public:
  explicit Harness(bool with_webviews = true) {
    // The hub outlives a single harness, so tags or breadcrumbs left by an earlier case would
    // otherwise carry over into this one.
    report::process_hub().configure_scope([](report::Scope& s) { s = report::Scope{}; });
    report::process_hub().bind_client(client);
    // 16 GiB in total and 9 * 512 MiB = 4.5 GiB available, so about 28% is free.
    desktop.set_memory({.total_bytes = 16ULL << 30, .available_bytes = (9ULL << 29)});

    // The callbacks capture this harness by address, so it must not move while the app is alive.
    HealthNeighbours n = default_neighbours();
    n.is_product_tab_label = test_tab_label;
    n.restore_tab_location = [this](const framework::App&, const std::string& label) -> Result<void> {
      trace.add("restore:" + label);
      return {};
    };
    n.webview_reload = [this](const framework::App&, const std::string& label) -> Result<void> {
      // Recorded before the error check, so an attempt that is made to fail still shows in the
      // trace.
      trace.add("reload:" + label);
      if (reload_error) return fail(*reload_error);
      return {};
    };
    n.emit_to_main = [this](const framework::App&, std::string_view event, framework::Json payload) -> Result<void> {
      trace.add("emit:" + std::string(event) + " " + payload.dump());
      if (emit_error) return fail(*emit_error);
      return {};
    };
    n.restart = [this](const framework::App&) -> Result<void> {
      trace.add("restart");
      return {};
    };
    n.exit_app = [this](const framework::App&, int code) { trace.add("exit:" + std::to_string(code)); };
    n.end_process = [this](int code) { trace.add("end:" + std::to_string(code)); };
    n.flush_reports = [this](std::chrono::milliseconds limit) { trace.add("flush:" + std::to_string(limit.count())); };
    // Bodies are queued rather than run, which keeps the case single-threaded and lets it choose
    // when they execute. With threads_start false the body is dropped and the caller sees a failed
    // start.
    n.start_thread = [this](std::function<void()> body) {
      if (!threads_start) return false;
      threads.push_back(std::move(body));
      return true;
    };
    // Answers are used up in order: with {true, false} queued, the first question gets true, the
    // second false and a third fails with "no answer". The question is recorded in every case.
    n.ask = [this](const framework::App&, const platform::MessageBoxSpec& spec) -> Result<bool> {
      asked.push_back(spec);
      trace.add("ask");
      if (answers.empty()) return fail("no answer");
      auto answer = answers.front();
      answers.pop_front();
      return answer;
    };

    framework::AppBuilder builder;
    builder.identifier("com.example.health");
    install_health(builder, std::move(n));
    auto built = std::move(builder).build(desktop);
    EXPECT_TRUE(built) << (built ? "" : built.error().text);
    app.emplace(*built);
    app->start();
    desktop.run_until_idle();
    // Places the process start 100 s back on the fake clock, so uptime reads 100 s until a case
    // advances it.
    state().process_start = clock.now_steady() - 100s;

    if (with_webviews) {
      platform::WindowSpec spec;
      spec.webview.label = "main";
      spec.webview.url = "tessaran-local://localhost/index.html";
      EXPECT_TRUE(app->create_window(spec));
      // The last two labels are not product tabs according to test_tab_label, so cases can compare
      // both kinds.
      for (const char* label : {"home", "tools", "explore", "library", "projects", "preferences", "desktop-overlay"}) {
        add_child(label);
      }
      // Runs once all the webviews exist, so the label list passed on includes every child.
      sync_watched_webview_labels(*app, app->webview_labels());
    }
  }

  ~Harness() {
    if (app) app->stop();  // a pool job's last handle may then go after the desktop
    // The client refers to this harness's trace, so the hub must let go of it before the members
    // are destroyed.
    report::process_hub().bind_client(nullptr);
    report::process_hub().configure_scope([](report::Scope& s) { s = report::Scope{}; });
  }

  void add_child(const std::string& label, const std::string& url = "https://app.tessaran.test/start") {
    platform::ChildWebviewSpec spec;
    spec.webview.label = label;
    spec.webview.url = url;
    spec.bounds = {0, 52, 800, 500};
    EXPECT_TRUE(app->add_child_webview("main", spec));
  }

  HealthState& state() { return app->state<HealthState>(); }
  WebviewWatchContext context(const std::string& label) { return {*app, label}; }

  // A failed ASSERT here returns from this helper only; the calling test carries on.
  void fail_at(const std::string& label, std::int32_t kind = kRenderProcessExited) {
    ASSERT_TRUE(classify_webview_process_failure(context(label), ProcessFailedArgs{kind}));
  }
  void unresponsive(const std::string& label) {
    ASSERT_TRUE(classify_webview_process_failure(context(label), ProcessFailedArgs{kRenderProcessUnresponsive}));
  }
  // Runs the started threads' bodies here, in order.
  void run_threads() {
    while (!threads.empty()) {
      auto body = std::move(threads.front());
      // The body is taken off the queue before it runs, so it may start further threads; those
      // join the end and run in this same call.
      threads.pop_front();
      body();
    }
  }
  std::vector<std::string> take() {
    auto all = trace.all();
    trace.clear();
    return all;
  }
  // The messages of captured log records that start with `prefix`.
  std::vector<std::string> lines_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& message : log.messages()) {
      if (message.starts_with(prefix)) out.push_back(message);
    }
    return out;
  }

  // Declared ahead of the client, which keeps a reference to it, and so destroyed after it.
  Trace trace;
  std::shared_ptr<TraceClient> client = std::make_shared<TraceClient>(trace);
  tessaran::testing::FakeClock clock;
  // The cases read the recovery's debug lines too, which release builds leave out by default.
  log::LogCapture log{log::Level::Debug};
  platform::headless::HeadlessPlatform desktop;
  // Declared after the desktop it is built on, so it is destroyed first.
  std::optional<framework::App> app;
  std::optional<std::string> emit_error;
  std::optional<std::string> reload_error;
  bool threads_start = true;
  std::deque<std::function<void()>> threads;
  std::deque<bool> answers;
  std::vector<platform::MessageBoxSpec> asked;
};

inline std::string tab_event(const std::string& label, bool exhausted) {
  return std::string("emit:tessaran://tab-webview-terminated {\"recoveryExhausted\":") +
         (exhausted ? "true" : "false") + ",\"tabId\":\"" + label + "\"}";
}

}  // namespace tessaran::health::testing
