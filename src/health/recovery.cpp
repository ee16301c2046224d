// The watcher, the classification of failures, the recovery budget and circuit, and the
// responsiveness check.

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "base/background_threads.h"
#include "health/health.h"
#include "health/health_internal.h"

namespace tessaran::health {

namespace {

using namespace std::chrono_literals;

// Several of these limits are also spelled out as text in the reports: deadline_s 15,
// window_seconds 30 and 600, budget 3, notices_before_recovery 2 and grace_seconds 10. A change to
// a constant needs the matching field changed with it, or the reports describe limits that no
// longer apply.
constexpr auto kGuardDeadline = 15s;
constexpr auto kFlushLimit = 2s;
// Used twice by the ledger: a second failure of one label inside this second is a repeat and is
// not counted, and failures of different labels inside it merge into one storm incident.
constexpr auto kRepeatWindow = 1s;
constexpr auto kFailureWindow = 600s;
constexpr std::size_t kBudget = 3;
constexpr auto kStormWindow = 30s;
constexpr std::size_t kStormThreshold = 4;
constexpr std::uint64_t kStreakGapSeconds = 60;
constexpr std::uint64_t kGraceSeconds = 10;
constexpr std::uint32_t kNoticesBeforeRecovery = 2;
constexpr auto kCooldown = 60s;
constexpr std::uint32_t kCheckCap = 6;
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char comes first because std::tolower is undefined for a negative char,
  // which a non-ASCII byte can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The first occurrence only, bounded on both sides by none of `is_joined`.
template <class Joined>
bool first_stands_alone(std::string_view text, std::string_view needle, Joined is_joined) {
  const auto at = text.find(needle);
  if (at == std::string_view::npos) return false;
  if (at > 0 && is_joined(text[at - 1])) return false;
  const auto end = at + needle.size();
  return !(end < text.size() && is_joined(text[end]));
}

void append(std::vector<LogField>& fields, std::vector<LogField> more) {
  fields.insert(fields.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Both a browser process exit and an opened circuit end here. Without `restartable` the user is
// prompted instead. Otherwise the caller must win the restart claim, so two failures that arrive
// together do not both restart. The reports are flushed before the restart because the process
// that holds them is about to go; a failed restart is only logged.
void request_restart_or_prompt(const WebviewWatchContext& context, bool restartable, std::string_view what) {
  auto* state = health_state(context.app);
  if (state == nullptr) return;
  if (!restartable) return spawn_runtime_lost_prompt(context.app);
  if (!claim_restart_decision(*state, what)) return;
  state->neighbours.flush_reports(kFlushLimit);
  if (auto restarted = state->neighbours.restart(context.app); !restarted) {
    log::error(log::kRootTarget, "Could not restart the application: {}", restarted.error());
  }
}

// A hung renderer is ended before its webview comes back, so the reload gets a fresh
// process; its own termination report is then not counted again.
void end_hung_renderer(HealthState& state, const framework::App& app, const std::string& label) {
  auto webview = app.get_webview(label);
  if (!webview) return;
  {
    // The mark is set before the process is ended, since the termination report may arrive before
    // the call returns and would then count as a new failure. The lock is released before the call
    // because the handler of that report takes the same mutex.
    std::lock_guard lock(state.terminated_mutex);
    state.terminated_by_shell.insert(label);
  }
  if (auto ended = webview->terminate_web_process(); !ended) {
    std::lock_guard lock(state.terminated_mutex);
    // The process was not ended, so no report will use up the mark. Left in place, it would
    // swallow a later API termination of this label.
    state.terminated_by_shell.erase(label);
    log::warn(log::kRootTarget, "Could not end the hung web process of {}: {}", label, ended.error());
  }
}

}  // namespace

// ---- watcher

bool is_invalid_state_failure(std::string_view text) {
  // Lowering the text first lets 0X8007139F match too, and lets the two boundary tests look at
  // lower-case letters only.
  const std::string lower = lower_ascii(text);
  auto hex_joined = [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f') || c == '_';
  };
  // The boundary test keeps longer numbers out: "(0x8007139F)" matches, while "0x8007139f0" does
  // not, because the trailing 0 is a hex digit.
  if (first_stands_alone(lower, "0x8007139f", hex_joined)) return true;
  auto dec_joined = [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'z') || c == '_';
  };
  // The decimal form of 0x8007139F.
  return first_stands_alone(lower, "2147947423", dec_joined);
}

void report_subscription_failure(const std::string& label, std::string_view error) {
  std::vector<LogField> fields{{"view", label}, {"error", redact_credentials(error)}};
  // This one error code is only written to the log; other subscription errors are recorded as a
  // shell operation. Both paths carry the same redacted fields.
  if (is_invalid_state_failure(error)) {
    log_at_level(ReportLevel::Warning,
                 "Could not subscribe to WebView2 process failures [" + format_log_fields(fields) + "]");
    return;
  }
  record_shell_operation(ReportLevel::Warning, "webview.watcher", "Could not subscribe to WebView2 process failures",
                         fields);
}

namespace {
std::atomic<bool> g_main_window_guard{true};
}  // namespace

void set_main_window_guard_for_test(bool enabled) { g_main_window_guard.store(enabled); }

void start_webview_process_watcher(const framework::App& app, const std::string& label) {
  auto* state = health_state(app);
  if (state == nullptr) return;
  // One flag is shared by the posted task and the guard thread. It is held by shared_ptr because
  // either may outlive this call, and it is atomic because they run on different threads.
  auto attached = std::make_shared<std::atomic<bool>>(false);
  app.post_to_main([app, label, attached] { subscribe_webview_process_failures(app, label, attached); });
  // Only the main window has a guard: losing any other webview still leaves the user a window, but
  // without this one the process would run on with nothing to show.
  if (label != kMainLabel || !g_main_window_guard.load()) return;
  if (!state->neighbours.start_thread([app, label, attached] { exit_without_webview(app, label, attached); })) {
    log::warn(log::kRootTarget, "Could not start the guard of the main window's webview");
  }
}

void subscribe_webview_process_failures(const framework::App& app, const std::string& label,
                                        const std::shared_ptr<std::atomic<bool>>& attached) {
  // Set before anything can fail. The flag means that the main thread reached this task, not that
  // the handlers were registered, so a failed subscription is reported but does not make the guard
  // end the process.
  attached->store(true);
  auto* state = health_state(app);
  if (state == nullptr) return;
  // The handlers live in the application's own webview table: they take the application
  // from the call, as a copy held here would keep it alive for ever.
  framework::WebviewHandlers handlers;
  handlers.on_process_terminated = [](framework::App& handle, const std::string& watched,
                                      platform::ProcessTerminationReason reason) {
    on_web_process_terminated(WebviewWatchContext{handle, watched}, reason);
  };
  handlers.on_responsiveness_changed = [](framework::App& handle, const std::string& watched,
                                          platform::Responsiveness responsiveness) {
    // A renderer that stops answering goes through the same classification as a process failure,
    // while any other state closes the current episode. The result is dropped because the kind is
    // given here and cannot be an unread one.
    if (responsiveness == platform::Responsiveness::NotAnswering) {
      (void)classify_webview_process_failure(WebviewWatchContext{handle, watched},
                                             ProcessFailedArgs{kRenderProcessUnresponsive});
    } else {
      end_unresponsive_episode(handle, watched);
    }
  };
  auto registered = app.set_process_failure_handlers(label, std::move(handlers));
  if (registered) return;
  if (!app.get_webview(label)) {
    // Closed before the watcher reached it: the expected end of a short-lived webview.
    std::vector<LogField> fields{{"view", label}, {"error", redact_credentials(registered.error())}};
    log_at_level(ReportLevel::Warning,
                 "Could not subscribe to WebView2 process failures [" + format_log_fields(fields) + "]");
    return;
  }
  report_subscription_failure(label, registered.error());
}

void exit_without_webview(const framework::App& app, const std::string& label,
                          const std::shared_ptr<std::atomic<bool>>& attached) {
  // A stop ends the wait: the run is ending, so a webview not reached yet is no fault.
  if (!threads::background_sleep_for(kGuardDeadline)) return;
  if (attached->load()) return;
  auto* state = health_state(app);
  if (state == nullptr) return;
  record_shell_operation(ReportLevel::Error, "webview.missing",
                         "The main window never got a WebView2; exiting instead of running windowless",
                         {{"view", label}, {"deadline_s", "15"}});
  // The report recorded just above is the only trace of this exit, so it gets up to 2 s to leave
  // before the process ends with code 1.
  state->neighbours.flush_reports(kFlushLimit);
  state->neighbours.end_process(1);
}

// ---- classification

void on_web_process_terminated(const WebviewWatchContext& context, platform::ProcessTerminationReason reason) {
  if (reason == platform::ProcessTerminationReason::TerminatedByApi) {
    if (auto* state = health_state(context.app)) {
      std::lock_guard lock(state->terminated_mutex);
      // Erasing uses up the mark, so one deliberate termination hides one report. An API
      // termination without a mark goes on below and is treated like any other renderer exit.
      if (state->terminated_by_shell.erase(context.label) > 0) return;
    }
  }
  (void)classify_webview_process_failure(context, ProcessFailedArgs{kRenderProcessExited});
}

Result<void> classify_webview_process_failure(const WebviewWatchContext& context,
                                              const std::optional<ProcessFailedArgs>& args) {
  if (!args) return {};
  // Absent arguments count as success with nothing to do, but a kind that could not be read is
  // handed back as an error, since no recovery can be chosen without it.
  if (!args->kind) return propagate(args->kind);
  auto* state = health_state(context.app);
  if (state == nullptr) return {};
  const std::int32_t kind = *args->kind;
  const std::string_view name = failure_kind_name(kind);
  switch (kind) {
    case kBrowserProcessExited: {
      // The browser process is shared, so several webviews can report the same exit. The atomic
      // exchange lets the first one through and turns the others away before they report or ask
      // for a restart again.
      if (state->browser_exit_handled.exchange(true)) return {};
      const bool restartable = uptime_allows_restart(context.app);
      std::vector<LogField> fields{{"restartable", restartable ? "true" : "false"},
                                   {"webview.live_count", std::to_string(watched_webview_count(context.app))},
                                   {"process.uptime_seconds", std::to_string(process_uptime_seconds(context.app))}};
      append(fields, system_memory_snapshot(context.app));
      record_shell_operation(ReportLevel::Error, "webview.browser-process-exited",
                             "The shared WebView2 browser process exited", fields);
      request_restart_or_prompt(context, restartable, "browser process exit");
      return {};
    }
    case kRenderProcessExited:
    case kFrameRenderProcessExited: {
      // The renderer that was being tracked is gone, so its streak and cooldown go with it. Kept,
      // they would delay or trigger a recovery of the process that replaces it.
      forget_unresponsive_renderer(context.app, context.label);
      const auto visibility = webview_visibility(context.app, context.label);
      recover_terminated_webview(context, context.label, visibility,
                                 fmt::format("the WebView2 process failed ({})", name));
      return {};
    }
    case kRenderProcessUnresponsive:
      track_unresponsive_notice(context);
      return {};
    default:
      add_redacted_breadcrumb(
          "webview", fmt::format("WebView2 reported a non-renderer process failure for {} ({}); no recovery needed",
                                 context.label, name));
      return {};
  }
}

// ---- recovery

void open_renderer_failure_circuit(const WebviewWatchContext& context, const std::string& label, std::size_t incidents,
                                   const std::string& reason) {
  // Read once, so the value in the report and the choice between restart and prompt cannot
  // disagree.
  const bool restartable = uptime_allows_restart(context.app);
  record_shell_operation(ReportLevel::Error, "webview.renderer-failure-storm", "Renderer failure circuit opened",
                         {{"view", label},
                          {"incidents", std::to_string(incidents)},
                          {"window_seconds", "30"},
                          {"detail", redact_credentials(reason)},
                          {"restartable", restartable ? "true" : "false"},
                          {"process.uptime_seconds", std::to_string(process_uptime_seconds(context.app))}});
  request_restart_or_prompt(context, restartable, "renderer failure circuit");
}

// Decides under the ledger lock what a failure calls for, then acts after releasing it, so slow
// steps such as a flush of up to 2 s do not hold up failures of other webviews. `hung` means that
// the renderer is still running and must be ended before a reload.
void recover_terminated_webview(const WebviewWatchContext& context, const std::string& label,
                                WebviewVisibility visibility, const std::string& reason, bool hung) {
  auto* state = health_state(context.app);
  if (state == nullptr) return;
  const auto& app = context.app;
  auto& n = state->neighbours;

  // 1.
  if (label == kDesktopOverlayLabel) {
    // Hidden before the ledger is consulted, so a dead overlay does not stay on the desktop even
    // when the failure turns out to be a repeat or recovery has been given up.
    if (auto overlay = app.get_webview(label)) {
      if (auto hidden = overlay->hide(); !hidden) {
        log::warn(log::kRootTarget, "Could not hide the terminated desktop overlay: {}", hidden.error());
      }
    }
  }

  enum class Next { Stop, Repeat, AfterGiveUp, BudgetSpent, Circuit, Recover };
  Next next = Next::Recover;
  std::size_t failures_in_window = 0;
  std::size_t incidents = 0;
  {
    // 2-9.
    std::lock_guard lock(state->ledger_mutex);
    auto& ledger = state->ledger;
    const auto now = clock().now_steady();
    if (ledger.circuit_open) {
      next = Next::AfterGiveUp;
    } else {
      // Labels whose newest failure is over 600 s old are dropped whole, with their spent-budget
      // flag. This also keeps the map from growing with webviews that are long closed.
      std::erase_if(ledger.failures, [&](const auto& entry) {
        const auto& times = entry.second.failure_times;
        return !times.empty() && elapsed(now, times.back()) > kFailureWindow;
      });
      auto& record = ledger.failures[label];
      if (!record.failure_times.empty() && elapsed(now, record.failure_times.back()) <= kRepeatWindow) {
        // A repeat is not stored, so it does not extend the window. With failures at 0 s, 0.8 s
        // and 1.5 s, the second is a repeat, but the third is measured from 0 s and counts.
        next = Next::Repeat;
      } else {
        while (!record.failure_times.empty() && elapsed(now, record.failure_times.front()) > kFailureWindow) {
          record.failure_times.pop_front();
        }
        record.failure_times.push_back(now);
        if (record.failure_count < std::numeric_limits<std::uint64_t>::max()) ++record.failure_count;
        failures_in_window = record.failure_times.size();
        // The fourth failure in the window spends the budget and is reported once; further ones
        // only leave a breadcrumb. They are still stored, so the label recovers only after a quiet
        // spell. After failures at 0, 100, 200 and 300 s, one at 650 s still makes four, while one
        // at 850 s makes two and is reloaded again.
        if (failures_in_window > kBudget) {
          if (record.budget_spent) {
            next = Next::AfterGiveUp;
          } else {
            record.budget_spent = true;
            next = Next::BudgetSpent;
          }
        } else {
          record.budget_spent = false;
          // Incidents are shared by all labels, which catches a storm no single budget would show.
          // Failures of a at 0 s, b at 0.5 s, a at 2 s, b at 4 s and c at 6 s give incidents at 0,
          // 2, 4 and 6 s, and the fourth opens the circuit.
          auto& times = ledger.incident_times;
          while (!times.empty() && elapsed(now, times.front()) > kStormWindow) times.pop_front();
          if (times.empty() || elapsed(now, times.back()) > kRepeatWindow) times.push_back(now);
          if (times.size() >= kStormThreshold) {
            // From here on a failure of any label takes the give-up branch at the top, so webviews
            // are no longer reloaded while the restart or prompt is under way.
            ledger.circuit_open = true;
            incidents = times.size();
            next = Next::Circuit;
          }
        }
      }
    }
  }

  switch (next) {
    case Next::Stop:
      return;
    case Next::Repeat:
      add_redacted_breadcrumb("webview",
                              fmt::format("{} reported the same renderer failure again; ignoring the repeat", label));
      return;
    case Next::AfterGiveUp:
      add_redacted_breadcrumb("webview", fmt::format("{} failed again after the shell gave up on reloading it", label));
      return;
    case Next::Circuit:
      open_renderer_failure_circuit(context, label, incidents, reason);
      return;
    case Next::BudgetSpent: {
      std::vector<LogField> fields{{"detail", redact_credentials(reason)},
                                   {"visibility", std::string(visibility_text(visibility))},
                                   {"view", label},
                                   {"failures_in_window", std::to_string(failures_in_window)},
                                   {"budget", "3"},
                                   {"window_seconds", "600"}};
      append(fields, webview_diagnostic_fields(app, label));
      append(fields, system_memory_snapshot(app));
      record_shell_operation(ReportLevel::Error, "webview.recovery-budget-spent",
                             "Stopped reloading a webview that keeps failing", fields);
      // What follows depends on the label: the main webview cannot be left dead, so it leads to a
      // restart or prompt; a product tab is announced to the shell as exhausted; any other webview
      // gets just the report.
      if (label == kMainLabel) {
        open_renderer_failure_circuit(context, label, failures_in_window, reason);
      } else if (n.is_product_tab_label && n.is_product_tab_label(label)) {
        (void)n.emit_to_main(app, kTabTerminatedEvent, framework::Json{{"recoveryExhausted", true}, {"tabId", label}});
      }
      return;
    }
    case Next::Recover:
      break;
  }

  // 10.
  if (n.is_product_tab_label && n.is_product_tab_label(label)) {
    std::vector<LogField> fields{{"detail", redact_credentials(reason)},
                                 {"visibility", std::string(visibility_text(visibility))}};
    append(fields, webview_diagnostic_fields(app, label));
    append(fields, system_memory_snapshot(app));
    record_shell_operation(ReportLevel::Warning, "webview.terminated", "Product webview terminated", fields);
    // The hung process must end before the shell hears of it, because the event may lead to a
    // reload, which would otherwise meet the stuck renderer.
    if (hung) end_hung_renderer(*state, app, label);
    auto emitted =
        n.emit_to_main(app, kTabTerminatedEvent, framework::Json{{"recoveryExhausted", false}, {"tabId", label}});
    // Tabs are normally brought back by the shell in answer to the event. When the event cannot be
    // delivered, the tab's location is restored directly, if that hook is set.
    if (!emitted) {
      log::debug(log::kRootTarget, "recover_terminated_webview: shell unreachable, reloading tab {} in place", label);
      if (n.restore_tab_location) (void)n.restore_tab_location(app, label);
    }
    return;
  }

  // 11.
  std::vector<LogField> fields{{"detail", redact_credentials(reason)},
                               {"visibility", std::string(visibility_text(visibility))},
                               {"view", label}};
  append(fields, webview_diagnostic_fields(app, label));
  append(fields, system_memory_snapshot(app));
  record_shell_operation(ReportLevel::Warning, "webview.terminated", "Shell webview terminated", fields);
  // Checked after the report, so the failure is on record even when the webview was closed
  // meanwhile and there is nothing to reload.
  if (!app.get_webview(label)) {
    log::debug(log::kRootTarget, "recover_terminated_webview: webview {} is already gone", label);
    return;
  }
  if (hung) end_hung_renderer(*state, app, label);
  if (auto reloaded = n.webview_reload(app, label); !reloaded) {
    record_shell_operation(ReportLevel::Error, "webview.recovery", "Shell webview recovery reload failed",
                           {{"view", label}, {"error", redact_credentials(reloaded.error())}});
  }
}

// ---- responsiveness

void forget_unresponsive_renderer(const framework::App& app, const std::string& label) {
  auto* state = health_state(app);
  if (state == nullptr) return;
  std::lock_guard lock(state->tracker_mutex);
  state->tracker.streaks.erase(label);
  state->tracker.recovery_cooldowns.erase(label);
}

void end_unresponsive_episode(const framework::App& app, const std::string& label) {
  auto* state = health_state(app);
  if (state == nullptr) return;
  std::lock_guard lock(state->tracker_mutex);
  if (auto found = state->tracker.streaks.find(label); found != state->tracker.streaks.end()) {
    // Only a flag is set; the next notice acts on it. With notices at 0 s and 5 s, an answer at 6
    // s and a notice at 12 s, the new episode starts at 12 s with one notice, so two short stalls
    // are not taken for one of 12 s.
    found->second.episode_ended = true;
  }
}

void track_unresponsive_notice(const WebviewWatchContext& context) {
  auto* state = health_state(context.app);
  if (state == nullptr) return;
  const std::string& label = context.label;
  UnresponsiveNotice notice;
  bool recover = false;
  std::string reason;
  {
    std::lock_guard lock(state->tracker_mutex);
    auto& tracker = state->tracker;
    const auto now = clock().now_steady();
    // 2.
    UnresponsiveStreak streak;
    bool held_back = false;
    auto found = tracker.streaks.find(label);
    if (found != tracker.streaks.end() && whole_seconds(now, found->second.last_notice_at) <= kStreakGapSeconds) {
      // Worked on as a copy and written back on both paths below. A path that skipped the write
      // would lose this notice.
      streak = found->second;
      notice.seconds_since_last_notice = whole_seconds(now, streak.last_notice_at);
      if (streak.notice_count < kU32Max) ++streak.notice_count;
      if (streak.episode_notices < kU32Max) ++streak.episode_notices;
      if (streak.episode_ended) {
        // A stall after an answer, or after the program's own: the streak (and its thinning
        // of checks) goes on, the episode that recovery measures starts again.
        streak.episode_started_at = now;
        streak.episode_notices = 1;
        streak.episode_ended = false;
      }
      streak.last_notice_at = now;
      // Checks thin out as a streak goes on. When no recovery comes between, they fall on notices
      // 1, 2, 4, 8, 16 and 32, after which the cap of six is reached.
      held_back = streak.notice_count < streak.next_check_notice;
    } else {
      streak = UnresponsiveStreak{now, now, now, 1, 0, 1, 1, false};
    }
    // 3.
    notice.episode_seconds = whole_seconds(now, streak.episode_started_at);
    notice.streak_seconds = whole_seconds(now, streak.streak_started_at);
    notice.notice_count = streak.notice_count;
    notice.first_notice = streak.notice_count == 1;
    // 4.
    if (auto cooling = tracker.recovery_cooldowns.find(label); cooling != tracker.recovery_cooldowns.end()) {
      const auto since = elapsed(now, cooling->second);
      if (since < kCooldown) {
        // Truncated to whole seconds, so it can be 0 with part of a second left. The separate
        // cooling_down flag is what tells that apart from no cooldown.
        notice.seconds_until_recovery_allowed =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(kCooldown - since).count());
        notice.cooling_down = true;
      } else {
        tracker.recovery_cooldowns.erase(cooling);
      }
    }
    // 5.
    if (streak.episode_notices >= kNoticesBeforeRecovery && !notice.cooling_down &&
        notice.episode_seconds >= kGraceSeconds) {
      // Needs at least two notices and 10 s in one episode, outside a cooldown. Notices at 0, 4
      // and 9 s are not enough; one at 12 s brings recovery, and the next is possible from 72 s.
      reason = fmt::format("the renderer stayed unresponsive for {}s across {} notices ({} in this streak, {})",
                           notice.episode_seconds, streak.episode_notices, streak.notice_count,
                           failure_kind_name(kRenderProcessUnresponsive));
      streak.episode_started_at = now;
      // The notice that set off this recovery is used up: another one needs two new notices as
      // well as the end of the cooldown.
      streak.episode_notices = 0;
      tracker.streaks[label] = streak;
      tracker.recovery_cooldowns[label] = now;
      recover = true;
    } else {
      // 6.
      notice.check_due = streak.checks_run < kCheckCap && !held_back;
      if (notice.check_due) {
        ++streak.checks_run;
        // Doubling a count of 2147483648 or more would wrap around in 32 bits and make every later
        // notice look due, so the value stays at the maximum instead.
        streak.next_check_notice = streak.notice_count >= 2147483648U ? kU32Max : streak.notice_count * 2;
      }
      tracker.streaks[label] = streak;
    }
  }
  // Runs after the tracker lock is released, since recovery logs, ends the renderer and may reload
  // the webview. A notice that starts a recovery runs no check of its own.
  if (recover) {
    const auto visibility = webview_visibility(context.app, label);
    recover_terminated_webview(context, label, visibility, reason, true);
    return;
  }
  if (notice.check_due) {
    check_webview_responsiveness(context.app, label, webview_visibility(context.app, label), notice);
  }
}

void check_webview_responsiveness(const framework::App& app, const std::string& label, WebviewVisibility visibility,
                                  const UnresponsiveNotice& notice) {
  std::vector<LogField> fields{
      {"view", label},
      {"visibility", std::string(visibility_text(visibility))},
      {"episode_seconds", std::to_string(notice.episode_seconds)},
      {"streak_seconds", std::to_string(notice.streak_seconds)},
      {"notice_count", std::to_string(notice.notice_count)},
      {"seconds_since_last_notice",
       notice.seconds_since_last_notice ? std::to_string(*notice.seconds_since_last_notice) : "first"},
      {"notices_before_recovery", "2"},
      {"grace_seconds", "10"},
      {"cooling_down", notice.cooling_down ? "true" : "false"},
      {"seconds_until_recovery_allowed", std::to_string(notice.seconds_until_recovery_allowed.value_or(0))}};
  // The costly diagnostics and memory snapshot go with the first notice of a streak only; later
  // reports carry just the live count, to stay cheap while a renderer hangs.
  if (notice.first_notice) {
    append(fields, webview_diagnostic_fields(app, label));
    append(fields, system_memory_snapshot(app));
  } else {
    fields.push_back({"webview.live_count", std::to_string(watched_webview_count(app))});
  }
  record_shell_operation(ReportLevel::Warning, "webview.unresponsive", "Webview renderer stopped answering", fields);
}

}  // namespace tessaran::health
