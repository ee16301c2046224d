#pragma once

// The watchers that run beside the event loop for the whole run: the main-thread hang
// watchdog, the system-resume watcher and the Ctrl watcher (on the toolkit's events), with the checks a focus of
// the shell window or a resume sets off (a tab health check and a session re-check).
//
//   start_hang_watchdog(app);                                   // setup, before anything else
//   start_modifier_watch(app);                                  // after the main window exists
//   start_system_resume_watcher(app);                           // before the sync engine
//   request_tab_health_check(app, "window-focused");            // then
//   spawn_session_recheck(app, "window-focused");
//
// Time comes from the clock in force, so tests move it instead of waiting.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/log/report_scope.h"
#include "framework/app.h"

namespace tessaran::health {

// Whole-program tests that run under a fake clock (whose sleeps return at once) turn the
// watcher threads off; setup then only seeds the heartbeat. On in every real run.
void set_background_watchers_for_test(bool enabled);
bool background_watchers_enabled();

// ---- main-thread hang watchdog

inline constexpr std::chrono::seconds kHangTick{5};
inline constexpr std::array<std::int64_t, 3> kHangThresholds{20, 120, 600};
inline constexpr std::chrono::milliseconds kHangFlushLimit{2000};

// The report budget of the run: which episodes were charged.
struct HangGate {
  std::uint64_t charged_episodes = 0;
  std::optional<std::uint64_t> last_charged_episode;
};

// Whether a report of `episode` with `value` seconds (stall or duration) is sent; charges
// the episode when the rules say so. `last_resume` is 0 while no resume was seen.
bool hang_report_passes(HangGate& gate, std::uint64_t episode, std::int64_t value, std::int64_t now,
                        std::int64_t last_resume);

enum class HangEvent { InProgress, Recovered };

struct HangReportRequest {
  HangEvent event = HangEvent::InProgress;
  std::int64_t seconds = 0;
  std::uint64_t sequence = 0;
};

// The episodes of one watchdog, without a thread: the loop feeds it a tick at a time.
class HangWatchdog {
 public:
  explicit HangWatchdog(std::int64_t started_at) : previous_tick_at_(started_at) {}

  // The clock read just before the tick's sleep: a resume is a sleep that took more than
  // 7 s of wall time, so time spent reporting never counts as one.
  void sleep_started(std::int64_t now) { previous_tick_at_ = now; }
  // One tick with the time and the heartbeat read after the sleep. Writes the lines; on a
  // resume re-stamps the heartbeat and raises the shared resume time. Gives the report to
  // send, if any.
  std::optional<HangReportRequest> tick(std::int64_t now, std::int64_t beat);

  bool episode_open() const { return episode_open_; }
  const HangGate& gate() const { return gate_; }

 private:
  std::optional<HangReportRequest> update(std::int64_t now, std::int64_t beat, std::int64_t stall, bool crossing);

  std::int64_t previous_tick_at_;
  bool episode_open_ = false;
  std::size_t threshold_index_ = 0;
  std::uint64_t next_episode_sequence_ = 1;
  std::uint64_t episode_sequence_ = 0;
  std::int64_t episode_start_beat_ = 0;
  std::int64_t last_progress_at_ = 0;
  HangGate gate_;
};

// How a report's client is flushed (the crash client's flush by default).
using ReportFlush = std::function<void(report::ReportClient& client, std::chrono::milliseconds limit)>;
void flush_crash_client(report::ReportClient& client, std::chrono::milliseconds limit);

// Builds and sends one hang report on `hub` (the watchdog's own); flushes an in-progress
// one for at most 2 s. Memory comes from the app's backend (any thread).
void report_main_thread_hang(const framework::App& app, const report::Hub& hub, HangEvent event,
                             std::string_view message, std::int64_t seconds, std::uint64_t sequence, bool open,
                             const ReportFlush& flush = flush_crash_client);

// The task posted to the main thread every tick.
void stamp_main_thread_beat();

// The watchdog loop: `ticks` ticks (none: until the event loop has ended, which in a run
// is the process's end). Tests run a few, on a watchdog of their own.
void watch_main_thread_hangs(const framework::App& app, const report::Hub& hub, std::optional<std::uint64_t> ticks,
                             const ReportFlush& flush = flush_crash_client);
void watch_main_thread_hangs(const framework::App& app, const report::Hub& hub, HangWatchdog& watchdog,
                             std::optional<std::uint64_t> ticks, const ReportFlush& flush = flush_crash_client);

// Seeds the heartbeat, forks the process hub and starts the detached watchdog thread;
// a thread that cannot start is a fatal panic of setup.
void start_hang_watchdog(const framework::App& app);

// ---- tab health checks and session re-check

inline constexpr std::string_view kTabHealthCheckEvent = "tessaran://tab-health-check";
inline constexpr std::string_view kWindowFocusedReason = "window-focused";
inline constexpr std::string_view kSystemResumedReason = "system-resumed";

// Emits {"reason": reason} to the shell window; never throttled.
void request_tab_health_check(const framework::App& app, std::string_view reason);
// At most one re-check per 300 s, none within 60 s of a sign-out or in the cooldown; the
// claim is one compare-and-swap, so of two callers at once one starts a re-check.
void spawn_session_recheck(const framework::App& app, std::string_view reason);
// The re-check thread's body: reads the session cookies and leaves one "session" breadcrumb.
void run_session_recheck(const framework::App& app, const std::string& reason);
// Seconds since 1970 of the last claimed re-check; 0 before the first.
std::atomic<std::int64_t>& last_session_recheck_unix_secs();

// ---- system-resume watcher

inline constexpr std::chrono::seconds kResumeSleep{60};
inline constexpr std::int64_t kResumeGapSecs = 180;

// Whole seconds the wall clock moved beyond the time slept (0 when it went back or
// moved less).
std::uint64_t resume_gap_secs(std::chrono::nanoseconds wall_elapsed, std::chrono::nanoseconds slept);

// Ends the resume watcher's current sleep early (the system says it woke up).
void wake_resume_watcher();
// One sleep of the watcher: 60 s of the clock in force, or less when woken; gives the
// monotonic time slept.
std::chrono::nanoseconds resume_watcher_sleep();

// Writes one debug line per webview, by label in byte order: URL (as loggable_webview_url
// gives it, "<unavailable>" when unread) and size (None when unread). Each read waits at
// most `read_limit` for the main thread.
void log_webview_states(const framework::App& app, std::string_view reason,
                        std::chrono::milliseconds read_limit = std::chrono::seconds(3));
// The handling of one detected resume.
void handle_system_resume(const framework::App& app, std::uint64_t gap);
// The watcher loop: `ticks` ticks (none: for ever).
void watch_system_resume(const framework::App& app, std::optional<std::uint64_t> ticks = std::nullopt);
// Starts the detached watcher thread (a fatal panic when it cannot start) and lets the
// system's wake signal end its sleep early.
void start_system_resume_watcher(const framework::App& app);

// ---- Ctrl watcher

inline constexpr std::string_view kModifierHeldEvent = "tessaran://modifier-held-changed";

// The held state of one sample: Ctrl down, `main` exists and is in front. With Ctrl up
// nothing else is looked at. None once the event loop has ended.
std::optional<bool> sample_modifier_held(const framework::App& app);
// One sample: emits the held state when it differs from `last`; gives the new last emitted
// state (none once the event loop has ended).
std::optional<bool> modifier_watch_step(const framework::App& app, bool last);
// Main thread: a sample each time the backend says the modifiers or the active window may
// have changed (System::watch_modifier_keys), for the rest of the run.
void start_modifier_watch(const framework::App& app);

}  // namespace tessaran::health
