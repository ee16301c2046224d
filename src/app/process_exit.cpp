#include "app/process_exit.h"

#include "app/session_bus.h"

#include <cstdio>
#include <cstdlib>

#include "base/log/log.h"
#include "base/threads.h"
#include "crash/crash.h"

namespace tessaran::app {

namespace {

constexpr int kPanicExitCode = 101;

// The one tail of every end on purpose, once the crash client had its chance.
[[noreturn]] void leave(int code) {
  log::close_shell_log();
  end_private_session_bus();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

void end_process(int code, std::chrono::milliseconds flush_limit) {
  if (auto client = crash::current_crash_client()) (void)client->flush(flush_limit);
  leave(code);
}

void panic_now(const std::string& message) {
  threads::report_panic(message);
  if (auto client = crash::current_crash_client()) (void)client->close(std::chrono::seconds(2));
  leave(kPanicExitCode);
}

}  // namespace tessaran::app
