#pragma once

// Health of the webviews: every webview the shell builds is watched for web-process
// failures (a crash, a memory kill, a renderer that stops answering); a failed webview is
// reloaded or handed back to the shell window within a budget, and a storm of failures
// restarts the program or asks the user.
//
//   install_health(builder, neighbours);                        // once, at build time
//   start_webview_process_watcher(app, "main");                 // after creating a webview
//   sync_watched_webview_labels(app, app.webview_labels());     // then refresh the registry
//
// All state lives in `HealthState` (managed state), on the clock in force.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log/log.h"
#include "base/result.h"
#include "framework/app.h"
#include "health/blank_tab.h"
#include "health/watchers.h"

namespace tessaran::health {

enum class WebviewVisibility { Hidden, Visible, Undetermined };
// "hidden", "visible", "unknown visibility".
std::string_view visibility_text(WebviewVisibility visibility);

// Process-failure kinds, numbered as the engine-neutral event reports them.
inline constexpr std::int32_t kBrowserProcessExited = 0;
inline constexpr std::int32_t kRenderProcessExited = 1;
inline constexpr std::int32_t kRenderProcessUnresponsive = 2;
inline constexpr std::int32_t kFrameRenderProcessExited = 3;
// The kind's name; "UnrecognizedKind" for values outside 0-9.
std::string_view failure_kind_name(std::int32_t kind);

// The context of one webview's failure handler.
struct WebviewWatchContext {
  framework::App app;
  std::string label;
};

// One process-failure event: its kind, or the error of reading it.
struct ProcessFailedArgs {
  Result<std::int32_t> kind;
};

struct PromptTexts {
  std::string title;
  std::string body;
  std::string relaunch;
  std::string quit;
};

// What a session cookie read found, without the cookies' values.
struct SessionCookieSummary {
  std::size_t count = 0;
  // A refresh cookie for the product's origin is among them.
  bool raw_refresh = false;
  // One line describing the cookies (names, domains, expiries, fingerprints).
  std::string description;
};

// What health needs from its neighbours and the process, installed at setup. Tests
// replace the process-ending ones.
struct HealthNeighbours {
  std::function<bool(std::string_view label)> is_product_tab_label;
  // Brings a product tab back in place (the tab's last location).
  std::function<Result<void>(const framework::App&, const std::string& label)> restore_tab_location;
  // Reloads a shell webview.
  std::function<Result<void>(const framework::App&, const std::string& label)> webview_reload;
  // Emits an event to the shell window; fails when it cannot be reached.
  std::function<Result<void>(const framework::App&, std::string_view event, framework::Json payload)> emit_to_main;
  // The framework's process restart.
  std::function<Result<void>(const framework::App&)> restart;
  // The framework's orderly exit with a code.
  std::function<void(const framework::App&, int code)> exit_app;
  // Ends the process now, with a code.
  std::function<void(int code)> end_process;
  // Sends pending crash reports, waiting at most this long.
  std::function<void(std::chrono::milliseconds limit)> flush_reports;
  // Starts a detached thread; false when it could not start.
  std::function<bool(std::function<void()> body)> start_thread;
  // The restart prompt's four texts in the user's language.
  std::function<PromptTexts(const framework::App&)> prompt_texts;
  // Shows the prompt and gives whether the first button was chosen.
  std::function<Result<bool>(const framework::App&, const platform::MessageBoxSpec&)> ask;
  // Starts a detached thread with this name; false when it could not start.
  std::function<bool(std::string name, std::function<void()> body)> start_named_thread;
  // The session's cookies for a caller label, read with the vault fallback (blocks).
  // Absent: the re-check reports that no session reader is installed.
  std::function<Result<SessionCookieSummary>(const framework::App&, std::string_view caller)> read_session_cookies;
  // Seconds since 1970 of the last sign-out (0: none) and of the end of the global
  // cooldown (0: none). Absent: 0.
  std::function<std::int64_t()> signed_out_at_unix_secs;
  std::function<std::int64_t()> cooldown_until_unix_secs;
};

// Neighbours that use the framework and the process as they are: the framework's reload,
// emit and restart, the crash client's flush, std::thread, the dialog on the main thread,
// the native translations; restore_tab_location and is_product_tab_label stay empty.
HealthNeighbours default_neighbours();

struct WebviewFailureRecord {
  std::deque<Clock::SteadyTime> failure_times;
  std::uint64_t failure_count = 0;
  bool budget_spent = false;
};

struct RecoveryLedger {
  std::deque<Clock::SteadyTime> incident_times;
  std::map<std::string, WebviewFailureRecord> failures;
  bool circuit_open = false;
};

struct UnresponsiveStreak {
  Clock::SteadyTime streak_started_at;
  Clock::SteadyTime last_notice_at;
  Clock::SteadyTime episode_started_at;
  std::uint32_t notice_count = 0;
  std::uint32_t checks_run = 0;
  std::uint32_t next_check_notice = 1;
  std::uint32_t episode_notices = 0;
  // After the latest notice the renderer answered, or the program itself ran late: the next
  // notice begins a new episode, so two short stalls apart, or a stall of the whole program,
  // are never taken for one long hang.
  bool episode_ended = false;
};

// A label's streak and cool-down outlive its webview: one closed and opened again under the
// same label is still cooling down after a recovery, and the streak's gap decides whether
// its next notice continues it. A renderer's exit forgets both.
struct UnresponsiveTracker {
  std::map<std::string, UnresponsiveStreak> streaks;
  std::map<std::string, Clock::SteadyTime> recovery_cooldowns;
};

struct UnresponsiveNotice {
  std::optional<std::uint64_t> seconds_since_last_notice;
  std::optional<std::uint64_t> seconds_until_recovery_allowed;
  std::uint64_t episode_seconds = 0;
  std::uint64_t streak_seconds = 0;
  std::uint32_t notice_count = 0;
  bool cooling_down = false;
  bool check_due = false;
  bool first_notice = false;
};

// Managed state: everything health keeps for one run.
class HealthState {
 public:
  explicit HealthState(HealthNeighbours neighbours = default_neighbours());

  HealthNeighbours neighbours;
  // Uptimes are measured from here; the process start unless a test sets another.
  Clock::SteadyTime process_start;

  std::mutex watched_mutex;
  std::map<std::string, Clock::SteadyTime> watched;  // WatchedWebviews

  std::mutex ledger_mutex;
  RecoveryLedger ledger;

  std::mutex tracker_mutex;
  UnresponsiveTracker tracker;

  std::atomic<bool> browser_exit_handled{false};
  // One restart decision per run: the first of the circuit, a browser exit or the prompt.
  std::atomic<bool> restart_decided{false};

  // Web processes the shell ended itself (a hung renderer before its reload); their
  // termination report is not a second failure.
  std::mutex terminated_mutex;
  std::set<std::string> terminated_by_shell;
};

// Registers HealthState with these neighbours.
void install_health(framework::AppBuilder& builder, HealthNeighbours neighbours);
// The state, or null when health is not installed.
HealthState* health_state(const framework::App& app);

// ---- registry and rules
void sync_watched_webview_labels(const framework::App& app, const std::vector<std::string>& labels);
std::size_t watched_webview_count(const framework::App& app);
std::uint64_t process_uptime_seconds(const framework::App& app);
// At least 60 whole seconds of uptime.
bool uptime_allows_restart(const framework::App& app);
WebviewVisibility webview_visibility(const framework::App& app, const std::string& label);

// ---- diagnostics
std::vector<LogField> webview_diagnostic_fields(const framework::App& app, const std::string& label);
std::vector<LogField> system_memory_snapshot(const framework::App& app);
// scheme://host[:port]/path for http(s); "<scheme>:" for other schemes; "about:blank"
// unchanged; "<unparseable>" when it does not parse.
std::string loggable_webview_url(std::string_view url);

// ---- watcher
// Attaches the failure handlers on the main thread; for "main" also starts the 15 s guard.
void start_webview_process_watcher(const framework::App& app, const std::string& label);
// Tests that run the whole program under a fake clock (whose sleeps return at once) turn
// the main window's 15 s guard off; it is on in every real run.
void set_main_window_guard_for_test(bool enabled);
// The attach step (main thread): `attached` is set first.
void subscribe_webview_process_failures(const framework::App& app, const std::string& label,
                                        const std::shared_ptr<std::atomic<bool>>& attached);
// The guard's body: waits 15 s, then ends the process unless `attached` is set.
void exit_without_webview(const framework::App& app, const std::string& label,
                          const std::shared_ptr<std::atomic<bool>>& attached);
// Whether a subscription failure's text is the expected failure of a closing webview.
bool is_invalid_state_failure(std::string_view text);
// A registration that failed with `error`: a warn line for the
// invalid-state failure, a report otherwise.
void report_subscription_failure(const std::string& label, std::string_view error);

// ---- classification, recovery, responsiveness, prompt
// Gives the error of reading the kind, or success.
Result<void> classify_webview_process_failure(const WebviewWatchContext& context,
                                              const std::optional<ProcessFailedArgs>& args);
// A termination report of the backend, mapped to a kind (none: the shell ended it).
void on_web_process_terminated(const WebviewWatchContext& context, platform::ProcessTerminationReason reason);
void recover_terminated_webview(const WebviewWatchContext& context, const std::string& label,
                                WebviewVisibility visibility, const std::string& reason, bool hung = false);
void open_renderer_failure_circuit(const WebviewWatchContext& context, const std::string& label, std::size_t incidents,
                                   const std::string& reason);
void track_unresponsive_notice(const WebviewWatchContext& context);
void forget_unresponsive_renderer(const framework::App& app, const std::string& label);
// The renderer answers again, or the program itself ran late after a notice: the label's
// next notice begins a new episode.
void end_unresponsive_episode(const framework::App& app, const std::string& label);
void check_webview_responsiveness(const framework::App& app, const std::string& label, WebviewVisibility visibility,
                                  const UnresponsiveNotice& notice);
void spawn_runtime_lost_prompt(const framework::App& app);
void prompt_runtime_lost_restart(const framework::App& app);

}  // namespace tessaran::health
