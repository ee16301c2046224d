// Main-thread time to handle one renderer exit and one unresponsive check with 25 tabs open,
// reports only queued; compare with one frame (16 ms).

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log/report_scope.h"
#include "framework/app.h"
#include "health/health.h"
#include "platform/headless/headless_platform.h"

namespace {

using namespace tessaran;

// Measures classify_webview_process_failure on a headless app that has a main window and 25 tab
// webviews. World builds and starts that app once per benchmark, with the event and restart hooks
// stubbed, and binds this client to the process-wide report hub. Each iteration clears the health
// ledger and tracker while the timer is paused, so only the classification of a fresh failure of
// tab-7 is timed. Captured reports end in a vector under a mutex and go no further.
class QueueClient final : public report::ReportClient {
 public:
  const report::ClientOptions& options() const override { return options_; }
  void capture_event(const report::ReportEvent& event) override {
    std::lock_guard lock(mutex_);
    // Keeps memory bounded over many iterations: the vector holds at most 1001 events, and the
    // next capture empties it before pushing its own.
    if (queue_.size() > 1000) queue_.clear();
    queue_.push_back(event);
  }

 private:
  report::ClientOptions options_;
  std::mutex mutex_;
  std::vector<report::ReportEvent> queue_;
};

struct World {
  World() {
    report::process_hub().bind_client(client);
    desktop.set_memory({.total_bytes = 16ULL << 30, .available_bytes = 4ULL << 30});
    health::HealthNeighbours n = health::default_neighbours();
    n.is_product_tab_label = [](std::string_view label) { return label.starts_with("tab-"); };
    // Emitting and restarting succeed at once, so neither adds work of its own to the measured
    // time.
    n.emit_to_main = [](const framework::App&, std::string_view, framework::Json) -> Result<void> { return {}; };
    n.restart = [](const framework::App&) -> Result<void> { return {}; };
    framework::AppBuilder builder;
    builder.identifier("com.example.bench");
    health::install_health(builder, std::move(n));
    app.emplace(*std::move(builder).build(desktop));
    app->start();
    desktop.run_until_idle();
    platform::WindowSpec main;
    main.webview.label = "main";
    (void)app->create_window(main);
    for (int i = 0; i < 25; ++i) {
      platform::ChildWebviewSpec tab;
      tab.webview.label = "tab-" + std::to_string(i);
      tab.webview.url = "https://app.tessaran.test/board/" + std::to_string(i) + "?view=grid";
      (void)app->add_child_webview("main", tab);
    }
    // Runs after the loop so that the label list already holds every tab.
    health::sync_watched_webview_labels(*app, app->webview_labels());
  }
  // Runs before the members are destroyed, so the hub lets go of the client first.
  ~World() { report::process_hub().bind_client(nullptr); }

  void reset() {
    auto& state = app->state<health::HealthState>();
    {
      // The inner scope releases ledger_mutex before tracker_mutex is taken, so reset never holds
      // both.
      std::lock_guard lock(state.ledger_mutex);
      state.ledger = {};
    }
    std::lock_guard lock(state.tracker_mutex);
    state.tracker = {};
  }

  std::shared_ptr<QueueClient> client = std::make_shared<QueueClient>();
  platform::headless::HeadlessPlatform desktop;
  std::optional<framework::App> app;
};

void BM_RendererExit(benchmark::State& state) {
  World world;
  const health::WebviewWatchContext context{*world.app, "tab-7"};
  for (auto _ : state) {
    state.PauseTiming();
    world.reset();
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        health::classify_webview_process_failure(context, health::ProcessFailedArgs{health::kRenderProcessExited}));
  }
}
BENCHMARK(BM_RendererExit)->Unit(benchmark::kMicrosecond);

void BM_UnresponsiveCheck(benchmark::State& state) {
  World world;
  const health::WebviewWatchContext context{*world.app, "tab-7"};
  for (auto _ : state) {
    state.PauseTiming();
    world.reset();
    state.ResumeTiming();
    // A streak's first notice: the check with the full diagnostics and the memory snapshot.
    benchmark::DoNotOptimize(health::classify_webview_process_failure(
        context, health::ProcessFailedArgs{health::kRenderProcessUnresponsive}));
  }
}
BENCHMARK(BM_UnresponsiveCheck)->Unit(benchmark::kMicrosecond);

}  // namespace
