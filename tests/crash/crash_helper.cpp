// Starts crash reporting like the program does, installs the crash capture and
// crashes: "segv" (a real invalid write), "abort", "strlen" (a bad pointer handed to
// libc), "qsort" (an invalid write in a callback libc calls), "no-tables" (an invalid
// write in code without unwind tables), or "terminate" (an exception escaping a
// noexcept function). Prints the run id, then the address of the
// function that crashes (the one that calls abort, strlen or qsort, or writes).
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

void write_without_unwind_tables();

// Each ends the process from inside libc, or from a function libc calls.
__attribute__((noinline)) void give_up() { std::abort(); }

__attribute__((no_sanitize("undefined"), noinline)) void measure_bad_text() {
  const char* volatile bad = reinterpret_cast<const char*>(16);
  std::printf("%zu\n", std::strlen(bad));
}

__attribute__((no_sanitize("undefined"), noinline)) int compare_by_writing(const void*, const void*) {
  write_through_null();
  return 0;
}

__attribute__((noinline)) void sort_badly() {
  int values[] = {3, 1, 2};
  std::qsort(values, 3, sizeof values[0], compare_by_writing);
  std::printf("%d\n", values[0]);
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
  void (*crashing)() = mode == "abort"       ? give_up
                       : mode == "strlen"    ? measure_bad_text
                       : mode == "qsort"     ? sort_badly
                       : mode == "no-tables" ? write_without_unwind_tables
                                             : write_through_null;
  std::printf("%s\n%p\n", tessaran::run_id().c_str(), reinterpret_cast<void*>(crashing));
  std::fflush(stdout);

  if (mode == "segv" || mode == "abort" || mode == "strlen" || mode == "qsort" || mode == "no-tables") {
    crashing();
  } else if (mode == "terminate") {
    run_without_unwinding();
  }
  return 0;
}
