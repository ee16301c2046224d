#pragma once

// run_app: the program's start in its fixed order, on the main thread: the start
// instant, crash reporting, the shell log target, the desktop backend (its event
// loop tried up to five times), the application (built again without a log target
// when the log plugin fails), then the event loop until the exit.
//
//   RunOptions options{.args = {argv, argv + argc}, .cwd = cwd,
//                      .create_platform = make_gtk_backend,
//                      .make_context = [] { return config::generate_context(); }};
//   app::end_process_after(app::run_app(std::move(options)));

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/builder.h"
#include "crash/crash.h"
#include "framework/app.h"
#include "platform/platform.h"

namespace tessaran::app {

using PlatformFactory = std::function<Result<std::unique_ptr<platform::Platform>>()>;

struct RunOptions {
  // The process's arguments, program path first, and its working folder.
  std::vector<std::string> args;
  std::filesystem::path cwd;
  // Starts crash reporting and gives the client guard to hold for the run;
  // start_crash_reporting_for_run when empty.
  std::function<Result<crash::CrashGuard>()> start_reporting;
  // The shell log folder, or none; log::shell_log_folder when empty.
  std::function<std::optional<std::filesystem::path>()> log_folder;
  // The desktop backend; its creation is the event loop's and is tried up to five times.
  PlatformFactory create_platform;
  ContextFactory make_context;
  // Turns SIGTERM into the end of the session (Exit with no exit request before it).
  bool watch_session_end = true;
  // The program's own start: --help and --version are answered, a start that finds the
  // instance of this identifier running hands its arguments over and ends with 0, and a
  // start without a display says so, all before crash reporting or the desktop start;
  // a run without a session bus then gets a private one that ends with the process.
  // None: the backend settles single instance itself and nothing is answered early.
  std::optional<std::string> early_start_identifier;
  // Called with the built application before its loop starts (tests, benchmarks).
  std::function<void(framework::App&)> after_build;
};

// Crash reporting with the built-in settings, and the capture of fatal errors: the
// crash files of an earlier run are sent in the background and this run's are armed.
[[nodiscard]] Result<crash::CrashGuard> start_crash_reporting_for_run();

// Runs the program; gives the exit code the loop ended with. Process-ending paths
// (a panic, the fatal dialog, the end of the session, a second start) never return.
int run_app(RunOptions options);

// Ends the process with `code` once run_app returned.
[[noreturn]] void end_process_after(int code);

// ---------------------------------------------------------------------------
// The event loop's creation with retries

inline constexpr int kEventLoopAttempts = 5;

// Tries `create` up to five times, pausing attempt × 20 ms after each failure (20,
// 40, 60 and 80 ms). After the fifth failure the error is the panic message, naming
// the count and the last error.
Result<std::unique_ptr<platform::Platform>> create_event_loop_with_retries(
    const PlatformFactory& create, const std::function<void(std::chrono::milliseconds)>& pause);

}  // namespace tessaran::app
