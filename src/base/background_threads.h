#pragma once

// Background threads: detached threads that nobody joins but that use the program's
// objects (the app, its states, the clock, the log, crash reporting). Each is counted
// until its body has returned and its captures are gone, so the end of a run can ask
// them to stop and wait for them before those objects go.
//
//   (void)threads::spawn_background("vault-snapshot", [] {
//     if (!threads::background_sleep_for(std::chrono::seconds(1))) return;  // the run is ending
//     ...
//   });
//   ...
//   threads::stop_background_threads(std::chrono::seconds(5));  // at the end of the run

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/result.h"

namespace tessaran::threads {

// Starts `body` on a named, detached, counted thread. An exception escaping `body` is
// reported through the panic hook. Fails with the OS's text when no thread starts.
Result<void> spawn_background(std::string name, std::function<void()> body);

// True while stop_background_threads runs: loops, retries and waits end early.
bool background_stop_requested();

// Waits `duration` by the clock in force (at once for a test's clock), ending early
// when a stop is requested. Gives false when the wait ended for the stop.
bool background_sleep_for(std::chrono::nanoseconds duration);

// Asks every background thread to stop and waits at most `limit` for all of them
// (started during the wait too). Afterwards new ones run normally again. Gives whether
// none is left.
bool stop_background_threads(std::chrono::milliseconds limit);

std::size_t background_threads_running();

}  // namespace tessaran::threads
