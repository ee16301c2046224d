#include "session/quiet_window.h"

#include <condition_variable>
#include <limits>
#include <mutex>

#include "base/clock.h"

namespace tessaran::session {
namespace {

struct PurgeGate {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t running = 0;  // guarded by mutex
};

PurgeGate& gate() {
  static PurgeGate instance;
  return instance;
}

}  // namespace

std::atomic<std::int64_t>& signed_out_at() {
  static std::atomic<std::int64_t> value{0};
  return value;
}

bool in_post_logout_quiet_window() {
  const std::int64_t at = signed_out_at().load();
  if (at == 0) return false;
  std::int64_t elapsed = 0;
  if (__builtin_sub_overflow(unix_now_secs(), at, &elapsed)) {
    elapsed = at < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return elapsed < kQuietWindowSecs;
}

void begin_logout_purge() {
  std::lock_guard<std::mutex> lock(gate().mutex);
  ++gate().running;
}

void finish_logout_purge() {
  std::lock_guard<std::mutex> lock(gate().mutex);
  if (gate().running > 0) --gate().running;
  gate().changed.notify_all();
}

bool wait_for_logout_purges(std::chrono::steady_clock::duration limit) {
  std::unique_lock<std::mutex> lock(gate().mutex);
  // The real monotonic clock: the condition variable cannot wait on a test clock.
  return gate().changed.wait_for(lock, limit, [] { return gate().running == 0; });
}

}  // namespace tessaran::session
