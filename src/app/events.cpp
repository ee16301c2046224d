#include "app/events.h"

#include <atomic>

#include <unistd.h>

#include "app/deep_links.h"
#include "app/managed_states.h"
#include "app/window_state.h"
#include "base/lifecycle.h"
#include "base/log/log.h"
#include "health/health.h"
#include "notifications/notifications.h"
#include "sync/sync.h"
#include "tabs/tabs.h"

namespace tessaran::app {

namespace {

// Written and read on the main thread only; atomic so tests on other threads can read it.
std::atomic<bool> g_exit_requested{false};
// One of the causes above (static texts), so a plain atomic pointer carries it.
std::atomic<const char*> g_session_end_cause{nullptr};
// The Exit came without an exit request: the session is going away.
std::atomic<bool> g_session_ended{false};

}  // namespace

bool exit_was_requested() { return g_exit_requested.load(); }
bool session_ended() { return g_session_ended.load(); }
void reset_run_events_for_test() {
  g_exit_requested = false;
  g_session_end_cause = nullptr;
  g_session_ended = false;
}

void set_session_end_cause(std::string_view cause) {
  g_session_end_cause = cause == kSigtermCause ? kSigtermCause.data() : kShutdownCause.data();
}

void handle_run_event(framework::App& app, framework::RunEvent& event) {
  using Kind = framework::RunEvent::Kind;
  if (event.kind == Kind::ExitRequested) {
    g_exit_requested = true;
    return;
  }
  if (event.kind != Kind::Exit) return;

  write_back_window_state_snapshot();
  release_request_listeners(app);
  tabs::set_sync_engine_access(std::nullopt);
  // No preferences window opens while the run ends. The engines (sync, media server)
  // stop in their destructors, when the run destroys the application (app/run.cpp).
  tabs::end_sync_window_prewarm(app);
  set_app_phase(AppPhase::Exiting);
  log::info(log::kRootTarget, "run: exiting (pid={})", ::getpid());
  if (g_exit_requested) return;

  // The session ends under us: the loop quits after this handler and the run ends in its
  // usual order, with the short limits of a session that is going away (app/run.cpp).
  g_session_ended = true;
  const char* cause = g_session_end_cause.load();
  log::warn(log::kRootTarget, "run: {} ended the session; ending the run with the session's short limits (pid={})",
            cause != nullptr ? cause : kShutdownCause.data(), ::getpid());
}

void clear_job_badge_on_focus(const framework::App& app) { notifications::clear_job_badge_on_focus(app); }

void handle_window_event(framework::App& app, const std::string& window_label, platform::WindowEvent& event) {
  using Kind = platform::WindowEvent::Kind;
  if (window_label == kPreferencesWindowLabel && event.kind == Kind::Destroyed) {
    (void)app.emit_to(kMainWindowLabel, kPreferencesWindowClosedEvent);
    // A hidden one is ready again a few seconds later while Sync is on.
    if (auto* engine = app.try_state<sync::SyncEngine>(); engine != nullptr && engine->sync_enabled.load()) {
      tabs::spawn_sync_window_prewarm(app);
    }
    return;
  }
  if (window_label != kMainWindowLabel) return;

  if (event.kind == Kind::CloseRequested) {
    ScopedAppPhase phase(AppPhase::WindowEventCloseRequested);
    if (tabs::desktop_state(app).keep_running_in_tray.load()) {
      event.prevent_close = true;
      if (auto window = app.get_window(kMainWindowLabel)) (void)window->hide();
    }
    return;
  }
  if (event.kind == Kind::Focused && event.focused) {
    ScopedAppPhase phase(AppPhase::WindowEventFocused);
    health::request_tab_health_check(app, health::kWindowFocusedReason);
    health::spawn_session_recheck(app, health::kWindowFocusedReason);
    clear_job_badge_on_focus(app);
    return;
  }
  if (event.kind == Kind::Destroyed) {
    // Other windows (a Preferences window, the tray) would keep the process alive
    // with nothing able to bring the main window back.
    app.exit(0);
  }
}

}  // namespace tessaran::app
