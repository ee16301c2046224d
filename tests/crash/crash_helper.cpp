// Starts crash reporting like the program does, installs the crash capture and
// crashes: "segv" (a real invalid write), "abort", or "terminate" (an exception
// escaping a noexcept function). Prints the run id, then the address of the function
// that makes the invalid write.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "base/lifecycle.h"
#include "base/log/log.h"
#include "crash/crash_capture.h"
#include "crash/crash_reporting.h"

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
  crash::CrashOptions options = crash::default_crash_options();
  options.dsn = argv[2];
  auto guard = crash::start_crash_reporting_with(options);
  if (!guard) return 3;
  add_redacted_breadcrumb("test", "before the crash");
  tessaran::set_app_phase(tessaran::AppPhase::SetupNativeShell);
  auto folder = crash::crash_outbox_dir();
  if (!folder) return 4;
  if (!crash::install_crash_capture(guard->shared_client(), *folder)) return 5;
  // The phase at the crash, not the one at install, must reach the report.
  tessaran::set_app_phase(tessaran::AppPhase::StartSyncEngine);
  std::printf("%s\n%p\n", tessaran::run_id().c_str(), reinterpret_cast<void*>(&write_through_null));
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
