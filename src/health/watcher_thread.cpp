// The thread and the loop the long-running watchers share: a sleep, then a check while
// the event loop lives, on a counted background thread that ends with the run.

#include <fmt/format.h>

#include "base/background_threads.h"
#include "base/threads.h"
#include "health/health_internal.h"

namespace tessaran::health {

void run_watcher_loop(const framework::App& app, std::optional<std::uint64_t> ticks, const std::function<bool()>& sleep,
                      const std::function<void()>& check) {
  for (std::uint64_t done = 0; !ticks || done < *ticks; ++done) {
    if (!sleep()) return;  // the run is ending
    // Nothing is left to watch once the event loop has ended (the process is ending).
    if (!app.with_live_platform([](platform::Platform&) {})) return;
    check();
  }
}

void start_watcher_thread(const framework::App& app, std::string name, std::string_view what,
                          std::function<void()> body) {
  auto guarded = [body = std::move(body)] {
    // A failure inside ends only this watcher; nothing restarts it.
    try {
      body();
    } catch (...) {
      threads::report_panic(threads::describe_current_exception());
    }
  };
  bool started = false;
  if (auto* state = health_state(app); state != nullptr && state->neighbours.start_thread) {
    started = state->neighbours.start_thread(guarded);
  } else {
    started = threads::spawn_background(std::move(name), guarded).has_value();
  }
  if (!started) threads::fatal_panic(fmt::format("failed to spawn the {}", what));
}

}  // namespace tessaran::health
