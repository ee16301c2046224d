#include "base/background_threads.h"

#include <condition_variable>
#include <mutex>

#include "base/clock.h"
#include "base/threads.h"

namespace tessaran::threads {

namespace {

// Never destroyed: a thread may still end while statics are destroyed at exit.
struct Registry {
  std::mutex mutex;
  std::condition_variable changed;  // a thread ended, or a stop began
  std::size_t running = 0;
  int stopping = 0;  // nested stop_background_threads calls
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

void finished() {
  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    --r.running;
  }
  r.changed.notify_all();
}

}  // namespace

Result<void> spawn_background(std::string name, std::function<void()> body) {
  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    ++r.running;
  }
  auto thread = spawn_named_thread(std::move(name), [body = std::move(body)]() mutable {
    struct Done {
      std::function<void()>& body;
      // The captures go before the count drops: they may hold the app or the test's objects.
      ~Done() {
        body = nullptr;
        finished();
      }
    } done{body};
    body();
  });
  if (!thread) {
    finished();
    return fail(std::move(thread.error()));
  }
  thread->detach();
  return {};
}

bool background_stop_requested() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.stopping > 0;
}

bool background_sleep_for(std::chrono::nanoseconds duration) {
  if (background_stop_requested()) return false;
  if (dynamic_cast<const SystemClock*>(&clock()) == nullptr) {
    // A test's clock moves at once; only a stop that came meanwhile ends the wait.
    clock().sleep_for(duration);
    return !background_stop_requested();
  }
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  return !r.changed.wait_for(lock, duration, [&] { return r.stopping > 0; });
}

bool stop_background_threads(std::chrono::milliseconds limit) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  ++r.stopping;
  r.changed.notify_all();
  const bool all_ended = r.changed.wait_for(lock, limit, [&] { return r.running == 0; });
  --r.stopping;
  return all_ended;
}

std::size_t background_threads_running() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.running;
}

}  // namespace tessaran::threads
