// The main-thread hang watchdog: a heartbeat posted every 5 s, episodes of a stale
// heartbeat, and gated reports on the watchdog's own hub.

#include <unistd.h>

#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "base/background_threads.h"
#include "base/lifecycle.h"
#include "base/log/log.h"
#include "crash/crash.h"
#include "health/health.h"
#include "health/health_internal.h"
#include "health/watchers.h"
#include "platform/system_memory.h"

namespace tessaran::health {
namespace {

// The tick comes about every 5 s, so a gap of 7 s still counts as normal and 8 s as a suspend.
constexpr std::int64_t kResumeGap = 7;
constexpr std::int64_t kHealthyStall = 20;
constexpr std::int64_t kProgressInterval = 30;
constexpr std::int64_t kLongHang = 120;
constexpr std::int64_t kResumeGraceHang = 60;
// The comparison is strict, so the grace still covers a hang seen 180 s after the resume.
constexpr std::int64_t kResumeGraceSecs = 181;
// Counts episodes, not reports: one charged episode can send several.
constexpr std::uint64_t kReportBudget = 3;

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Stops at the maximum, because wrapping to 0 would open the report budget again.
std::uint64_t saturating_inc(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

void charge(HangGate& gate, std::uint64_t episode) {
  gate.charged_episodes = saturating_inc(gate.charged_episodes);
  gate.last_charged_episode = episode;
}

std::string_view phase_name() { return app_phase_name(current_app_phase()); }

}  // namespace

// Decides whether a hang may be reported and charges its episode at most once in a row. Hangs of
// 120 s or more always pass, even with the budget spent: after three charged episodes a new 30 s
// hang is refused, but once it reaches 120 s it passes and the count becomes 4.
bool hang_report_passes(HangGate& gate, std::uint64_t episode, std::int64_t value, std::int64_t now,
                        std::int64_t last_resume) {
  const bool is_last_charged = gate.last_charged_episode == episode;
  if (value >= kLongHang) {
    if (!is_last_charged) charge(gate, episode);
    return true;
  }
  // Short hangs soon after a resume are refused without a charge. With a resume at 1000, a 45 s
  // hang at 1100 is refused, while a 60 s one goes on to the budget. A resume time later than now
  // is treated as 0 s ago, and a stored 0 means no resume.
  if (last_resume > 0 && std::max<std::int64_t>(saturating_sub(now, last_resume), 0) < kResumeGraceSecs &&
      value < kResumeGraceHang) {
    return false;
  }
  // An episode that has paid keeps its right to report, so its later thresholds and its recovery
  // get through even when the budget is now empty.
  if (is_last_charged) return true;
  if (gate.charged_episodes >= kReportBudget) return false;
  charge(gate, episode);
  return true;
}

// Takes one step of the state machine and returns a request when something should be reported. The
// order matters: a suspend is ruled out first, then a healthy heartbeat, then a newly crossed
// threshold, and last the spaced progress line.
std::optional<HangReportRequest> HangWatchdog::tick(std::int64_t now, std::int64_t beat) {
  // A sleep far longer than asked: the whole system was suspended.
  if (saturating_sub(now, previous_tick_at_) > kResumeGap) {
    // The old heartbeat dates from before the suspend, so it is renewed here; otherwise the time
    // asleep would count as a hang. An open episode is dropped without a recovery report.
    main_thread_beat().store(now);
    raise_to_at_least(last_resume_unix_secs(), now);
    episode_open_ = false;
    threshold_index_ = 0;
    previous_tick_at_ = now;
    return std::nullopt;
  }
  // Can be negative when the main thread beats just after now was read; that counts as healthy.
  const std::int64_t stall = saturating_sub(now, beat);
  if (stall < kHealthyStall) {
    std::optional<HangReportRequest> report;
    if (episode_open_) {
      // Runs from the last beat before the hang to the newest beat: beats at 100 and 145 give 45
      // s, however late this tick comes.
      const std::int64_t duration = saturating_sub(beat, episode_start_beat_);
      log::info(log::kRootTarget, "main-thread: recovered after ~{}s (episode {}, phase={}, pid={})", duration,
                episode_sequence_, phase_name(), ::getpid());
      if (hang_report_passes(gate_, episode_sequence_, duration, now, last_resume_unix_secs().load())) {
        report = HangReportRequest{HangEvent::Recovered, duration, episode_sequence_};
      }
      episode_open_ = false;
    }
    threshold_index_ = 0;
    previous_tick_at_ = now;
    return report;
  }
  // At most one threshold is taken per tick. If the stall has passed two at once, the second is
  // taken on the next tick. The index is tested before the array is read, since it can reach the
  // end.
  if (threshold_index_ < kHangThresholds.size() && stall >= kHangThresholds[threshold_index_]) {
    ++threshold_index_;
    return update(now, beat, stall, true);
  }
  // Limits log lines between thresholds to one per 30 s. The tick time is still updated, or the
  // next tick would look like a resume.
  if (episode_open_ && saturating_sub(now, last_progress_at_) < kProgressInterval) {
    previous_tick_at_ = now;
    return std::nullopt;
  }
  return update(now, beat, stall, false);
}

// Opens an episode if none is open, logs the stall and perhaps asks for a report. The start beat
// is set once, at opening, so the recovery can measure the whole hang.
std::optional<HangReportRequest> HangWatchdog::update(std::int64_t now, std::int64_t beat, std::int64_t stall,
                                                      bool crossing) {
  if (!episode_open_) {
    episode_open_ = true;
    episode_sequence_ = next_episode_sequence_;
    next_episode_sequence_ = saturating_inc(next_episode_sequence_);
    episode_start_beat_ = beat;
  }
  log::warn(log::kRootTarget, "main-thread: unresponsive for ~{}s (phase={}, pid={})", stall, phase_name(), ::getpid());
  std::optional<HangReportRequest> report;
  // The crossing flag is tested first, so a plain progress line never reaches the gate and cannot
  // charge the budget.
  if (crossing && hang_report_passes(gate_, episode_sequence_, stall, now, last_resume_unix_secs().load())) {
    report = HangReportRequest{HangEvent::InProgress, stall, episode_sequence_};
  }
  last_progress_at_ = now;
  previous_tick_at_ = now;
  return report;
}

// A client of another type is left alone, and the outcome of the flush is ignored.
void flush_crash_client(report::ReportClient& client, std::chrono::milliseconds limit) {
  if (auto* crash_client = dynamic_cast<crash::CrashClient*>(&client)) (void)crash_client->flush(limit);
}

void report_main_thread_hang(const framework::App& app, const report::Hub& hub, HangEvent event,
                             std::string_view message, std::int64_t seconds, std::uint64_t sequence, bool open,
                             const ReportFlush& flush) {
  const std::string phase(phase_name());
  const std::int64_t now = unix_now_secs();
  const std::int64_t loop_age = saturating_sub(now, main_thread_beat().load());
  const std::int64_t native_age = saturating_sub(now, main_thread_beat().load());
  const std::string episode_id = fmt::format("{}:{}", run_id(), sequence);
  // Begins as an error, so if the callback does not run, the event says "unavailable" instead of
  // showing made-up numbers.
  Expected<platform::MemoryInfo, std::string> memory = tl::unexpected(std::string(platform::kSystemMemoryUnavailable));
  (void)app.with_live_platform(
      [&](platform::Platform& backend) { memory = platform::read_system_memory_status(backend.system()); });

  report::ReportEvent report;
  report.level = ReportLevel::Error;
  report.message = std::string(message);
  report.tags["shell.operation"] = "main-thread.hang";
  report.tags["main_thread.phase"] = phase;
  report.tags["main_thread.event"] = event == HangEvent::InProgress ? "in-progress" : "recovered";
  // Neither phase nor duration is part of the fingerprint, so hangs of different lengths share one
  // group.
  report.fingerprint = {"native", "main-thread.hang"};
  report.extras["main_thread.stalled_for_seconds"] = seconds;
  report.extras["main_thread.episode_id"] = episode_id;
  report.extras["main_thread.episode_sequence"] = sequence;
  report.extras["main_thread.loop_beat_age_seconds"] = loop_age;
  report.extras["main_thread.native_beat_age_seconds"] = native_age;
  const auto uptime = clock().now_steady() - process_start_instant();
  // Clamped to 0 before the cast, because a negative value would turn into a huge unsigned one.
  report.extras["process.uptime_seconds"] = static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(uptime).count(), 0));
  if (const std::int64_t resumed = last_resume_unix_secs().load(); resumed > 0) {
    report.extras["power.seconds_since_resume"] =
        static_cast<std::uint64_t>(std::max<std::int64_t>(saturating_sub(now, resumed), 0));
  }
  report.tags["system_memory.snapshot"] = memory ? "available" : "unavailable";
  if (memory) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    report.extras["system_memory.total_mb"] = memory->total_bytes / kMiB;
    report.extras["system_memory.available_mb"] = memory->available_bytes / kMiB;
    // A total of 0 would divide by zero, so the percentage is left out then. Otherwise 4 GiB
    // available of 16 GiB gives 25, and the result is capped at 100.
    if (memory->total_bytes != 0) {
      std::uint64_t scaled = 0;
      if (__builtin_mul_overflow(memory->available_bytes, std::uint64_t{100}, &scaled)) {
        scaled = std::numeric_limits<std::uint64_t>::max();
      }
      report.extras["system_memory.available_percent"] = std::min<std::uint64_t>(scaled / memory->total_bytes, 100);
    }
  }
  // The event goes out on the watchdog's hub only; nothing stays on any scope.
  const report::HubSnapshot snapshot = hub.snapshot();
  (void)report::capture_with(snapshot, std::move(report));
  // A hung process may be ended before its queue is sent, so an event for a hang in progress is
  // flushed at once. A recovery is not.
  if (open && snapshot.client && flush) flush(*snapshot.client, kHangFlushLimit);
}

// Runs on the main thread when posted there. While that thread is blocked the stamp stays old, and
// its age is what the watchdog measures.
void stamp_main_thread_beat() { main_thread_beat().store(unix_now_secs()); }

void watch_main_thread_hangs(const framework::App& app, const report::Hub& hub, std::optional<std::uint64_t> ticks,
                             const ReportFlush& flush) {
  HangWatchdog watchdog(unix_now_secs());
  watch_main_thread_hangs(app, hub, watchdog, ticks, flush);
}

void watch_main_thread_hangs(const framework::App& app, const report::Hub& hub, HangWatchdog& watchdog,
                             std::optional<std::uint64_t> ticks, const ReportFlush& flush) {
  const auto sleep = [&watchdog] {
    watchdog.sleep_started(unix_now_secs());
    return threads::background_sleep_for(kHangTick);
  };
  run_watcher_loop(app, ticks, sleep, [&] {
    // The post does not wait, so the beat read below may still come from an earlier tick. A
    // healthy stall is therefore around one tick, well under the 20 s limit.
    app.post_to_main(stamp_main_thread_beat);
    const std::int64_t now = unix_now_secs();
    const std::int64_t beat = main_thread_beat().load();
    const auto request = watchdog.tick(now, beat);
    if (!request) return;
    const bool open = request->event == HangEvent::InProgress;
    report_main_thread_hang(app, hub, request->event,
                            open ? "main thread unresponsive (hang in progress)" : "Main thread recovered after a hang",
                            request->seconds, request->sequence, open, flush);
  });
}

namespace {
std::atomic<bool> g_background_watchers{true};
}  // namespace

void set_background_watchers_for_test(bool enabled) { g_background_watchers.store(enabled); }
bool background_watchers_enabled() { return g_background_watchers.load(); }

// The beat is stamped before the thread starts, so the first tick does not measure against an
// unset or old value. The switch is read once here; changing it later does not stop this thread.
void start_hang_watchdog(const framework::App& app) {
  main_thread_beat().store(unix_now_secs());
  if (!background_watchers_enabled()) return;
  // The lambda holds a share of the forked hub, which keeps it alive for the loop that uses it by
  // reference.
  std::shared_ptr<report::Hub> hub = report::process_hub().fork();
  start_watcher_thread(app, "hang-watchdog", "main-thread hang watchdog",
                       [app, hub] { watch_main_thread_hangs(app, *hub, std::nullopt); });
}

}  // namespace tessaran::health
