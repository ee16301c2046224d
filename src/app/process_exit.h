#pragma once

// The ways the application core ends the process on purpose. Each gives queued
// crash reports a bounded time to leave and closes the shell log first.
//
//   app::end_process(1, std::chrono::seconds(2));   // after the fatal dialog
//   app::panic_now("error while building Tessaran Desktop: ...");

#include <chrono>
#include <string>

namespace tessaran::app {

// Flushes the crash-reporting client for at most `flush_limit` (when one is bound),
// closes the shell log and ends the process with `code` at once: no destructors, no
// exit handlers, nothing else of the program runs.
[[noreturn]] void end_process(int code, std::chrono::milliseconds flush_limit);

// A panic on the calling thread that the process does not survive: reported through
// the panic hook (crash report and the "thread '<name>' panicked" line), then the
// client is closed with its 2-second limit and the process ends with code 101.
[[noreturn]] void panic_now(const std::string& message);

}  // namespace tessaran::app
