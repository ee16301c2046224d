// Starts crash reporting like the program does, installs the crash capture and
// crashes: "segv" (a real invalid write), "abort", or "terminate" (an exception
// escaping a noexcept function). Prints the run id first.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "app/crash_capture.h"
#include "app/crash_reporting.h"
#include "app/lifecycle.h"
#include "base/log/log.h"

namespace {

[[noreturn]] void ledger_breaks() { throw std::runtime_error("ledger broke token=abc123 at /home/someone/x"); }

// An exception may not leave here: std::terminate.
void run_without_unwinding() noexcept { ledger_breaks(); }

}  // namespace

// A real invalid write; the undefined-behaviour checker must not stop it first.
__attribute__((no_sanitize("undefined"), noinline)) void write_through_null() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

int main(int argc, char** argv) {
  using namespace tessaran;
  if (argc < 3) return 2;
  const std::string_view mode = argv[1];
  app::CrashOptions options = app::default_crash_options();
  options.dsn = argv[2];
  auto guard = app::start_crash_reporting_with(options);
  if (!guard) return 3;
  add_redacted_breadcrumb("test", "before the crash");
  app::set_app_phase(app::AppPhase::SetupNativeShell);
  auto folder = app::crash_outbox_dir();
  if (!folder) return 4;
  if (!app::install_crash_capture(guard->shared_client(), *folder)) return 5;
  // The phase at the crash, not the one at install, must reach the report.
  app::set_app_phase(app::AppPhase::StartSyncEngine);
  std::printf("%s\n", app::run_id().c_str());
  std::fflush(stdout);

  if (mode == "segv") {
    write_through_null();
  } else if (mode == "abort") {
    std::abort();
  } else if (mode == "terminate") {
    run_without_unwinding();
  }
  return 0;
}
