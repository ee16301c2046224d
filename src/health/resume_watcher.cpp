// The system-resume watcher: 60 s sleeps of the monotonic clock, and a wall clock that
// moved 180 s or more beyond the time slept counts as a resume (a suspend, a paused VM or
// a clock set forward). The system's wake signal only ends a sleep early.

#include <algorithm>

#include <fmt/format.h>

#include "base/background_threads.h"
#include "base/clock.h"
#include "base/lifecycle.h"
#include "base/log/log.h"
#include "base/watched.h"
#include "health/health.h"
#include "health/health_internal.h"
#include "health/watchers.h"

namespace tessaran::health {
namespace {

constexpr std::string_view kSnapshotReason = "resumed-from-suspension";
constexpr std::chrono::milliseconds kStopCheck{250};

// A wake the system signalled, not yet taken by the watcher.
Watched<bool>& wake_signal() {
  static auto* pending = new Watched<bool>(false);  // outlives the detached watcher
  return *pending;
}

bool take_pending_wake() {
  return wake_signal().change([](bool& pending) { return std::exchange(pending, false); });
}

// Runs `read` on the main thread and waits at most `limit` for its answer.
template <class T, class F>
std::optional<T> read_on_main_within(const framework::App& app, std::chrono::milliseconds limit, F read) {
  auto answer = app.run_on_main_within(limit, std::move(read));
  if (!answer) return std::nullopt;  // late, or dropped with the loop
  return *answer;
}

}  // namespace

std::uint64_t resume_gap_secs(std::chrono::nanoseconds wall_elapsed, std::chrono::nanoseconds slept) {
  if (wall_elapsed < std::chrono::nanoseconds::zero()) return 0;
  const auto beyond = wall_elapsed - slept;
  if (beyond < std::chrono::nanoseconds::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(beyond).count());
}

void wake_resume_watcher() {
  wake_signal().change([](bool& pending) { pending = true; });
}

std::chrono::nanoseconds resume_watcher_sleep() {
  const auto started = clock().now_steady();
  if (dynamic_cast<const SystemClock*>(&clock()) != nullptr) {
    // In slices, so the end of the run (which waits for this thread) is seen soon.
    const auto until = std::chrono::steady_clock::now() + kResumeSleep;
    while (!threads::background_stop_requested()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      const auto slice = std::min<std::chrono::steady_clock::duration>(until - now, kStopCheck);
      if (wake_signal().wait_for(slice, [](bool pending) { return pending; })) break;
    }
    (void)take_pending_wake();
  } else {
    // A test's clock: its sleep is the whole wait; a wake given before it leaves none.
    clock().sleep_for(take_pending_wake() ? std::chrono::nanoseconds::zero() : kResumeSleep);
  }
  return clock().now_steady() - started;
}

void log_webview_states(const framework::App& app, std::string_view reason, std::chrono::milliseconds read_limit) {
  std::vector<std::string> labels = app.webview_labels();
  std::sort(labels.begin(), labels.end());
  for (const std::string& label : labels) {
    auto webview = app.get_webview(label);
    if (!webview) continue;
    const auto url = read_on_main_within<std::string>(app, read_limit, [app, label]() -> std::optional<std::string> {
      auto read = app.platform().webviews().url(label);
      if (!read) return std::nullopt;
      return *read;
    });
    const auto size = read_on_main_within<std::pair<std::uint32_t, std::uint32_t>>(
        app, read_limit, [app, label]() -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
          auto bounds = app.platform().webviews().bounds(label);
          if (!bounds) return std::nullopt;
          return std::pair{static_cast<std::uint32_t>(std::max(bounds->width, 0.0)),
                           static_cast<std::uint32_t>(std::max(bounds->height, 0.0))};
        });
    // URLs as the log keeps them: no query, fragment or credentials.
    const std::string url_text = url ? loggable_webview_url(*url) : std::string("<unavailable>");
    const std::string size_text = size ? fmt::format("Some([{}, {}])", size->first, size->second) : "None";
    log::debug(log::kRootTarget, "state[{}]: reason={} url={} size={}", label, reason, url_text, size_text);
  }
}

void handle_system_resume(const framework::App& app, std::uint64_t gap) {
  raise_to_at_least(last_resume_unix_secs(), unix_now_secs());
  log::debug(log::kRootTarget, "power: resumed after {}s of sleep or app suspension; snapshotting webviews", gap);
  log_webview_states(app, kSnapshotReason);
  request_tab_health_check(app, kSystemResumedReason);
  spawn_session_recheck(app, kSystemResumedReason);
}

void watch_system_resume(const framework::App& app, std::optional<std::uint64_t> ticks) {
  auto previous = clock().now_system();
  std::chrono::nanoseconds slept{};
  const auto sleep = [&slept] {
    slept = resume_watcher_sleep();
    return !threads::background_stop_requested();
  };
  run_watcher_loop(app, ticks, sleep, [&] {
    const auto current = clock().now_system();
    const std::uint64_t gap = resume_gap_secs(current - previous, slept);
    previous = current;
    if (gap < static_cast<std::uint64_t>(kResumeGapSecs)) return;
    handle_system_resume(app, gap);
    // Measured from after the handling, so a slow main thread never makes one resume count twice.
    previous = clock().now_system();
  });
}

void start_system_resume_watcher(const framework::App& app) {
  if (!background_watchers_enabled()) return;
  app.on_system_resume([](framework::App&) { wake_resume_watcher(); });
  start_watcher_thread(app, "resume-watcher", "system-resume watcher", [app] { watch_system_resume(app); });
}

}  // namespace tessaran::health
