#pragma once

// The run- and window-event handlers the builder hands to the framework, and the
// badge clearing that focus and job-result opens share. Main thread only.

#include <string>

#include "framework/app.h"

namespace tessaran::app {

inline constexpr std::string_view kPreferencesWindowLabel = "preferences";
inline constexpr std::string_view kPreferencesWindowClosedEvent = "tessaran://preferences-window-closed";

// Exit request: remembered. Exit: the window-state snapshot goes back when the main
// window was never shown, the phase becomes "exiting", "run: exiting (pid=…)" is
// written; an exit no request came before (the session ends) is remembered and named
// in the log. Either way the loop then returns and the run ends in order (end_run).
void handle_run_event(framework::App& app, framework::RunEvent& event);

// Preferences destroyed: tells the main window. Main window close request: hidden
// instead while keep-running-in-tray is on. Main window gaining focus: clears the
// job badge. Main window destroyed: the run ends, so no process lingers without it.
void handle_window_event(framework::App& app, const std::string& window_label, platform::WindowEvent& event);

// Empties the unseen job results and clears the taskbar badge when it showed them.
void clear_job_badge_on_focus(const framework::App& app);

// Whether an exit request came in this run; tests forget it between runs.
bool exit_was_requested();
// Whether this run's Exit came without a request: the session is going away.
bool session_ended();

// What ends the session when the exit comes without an exit request, as the log names
// it: SIGTERM (the session manager or `kill`), or else the system's shutdown.
inline constexpr std::string_view kSigtermCause = "SIGTERM";
inline constexpr std::string_view kShutdownCause = "the system's shutdown";
// Any thread; the main thread reads it at the exit.
void set_session_end_cause(std::string_view cause);
void reset_run_events_for_test();

}  // namespace tessaran::app
