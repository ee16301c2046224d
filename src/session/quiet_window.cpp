/*
 * Holds two separate pieces of process-wide state: the time of the last sign-out, which opens a
 * quiet window, and a count of running logout purges that a caller can wait on until it is zero.
 */
#include "session/quiet_window.h"

#include <cstdint>
#include <limits>

#include "base/clock.h"
#include "base/watched.h"

namespace tessaran::session {
namespace {

// Purges still running.
Watched<std::uint64_t>& gate() {
  static Watched<std::uint64_t> running;
  return running;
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
  // A clock set back gives a negative elapsed time, which still counts as inside the window.
  if (__builtin_sub_overflow(unix_now_secs(), at, &elapsed)) {
    elapsed = at < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return elapsed < kQuietWindowSecs;
}

void begin_logout_purge() {
  gate().change([](std::uint64_t& running) { ++running; });
}

void finish_logout_purge() {
  // A finish without a begin leaves the count at 0 instead of wrapping around.
  gate().change([](std::uint64_t& running) {
    if (running > 0) --running;
  });
}

bool wait_for_logout_purges(std::chrono::steady_clock::duration limit) {
  // The real monotonic clock: the wait cannot follow a test clock.
  return gate().wait_for(limit, [](std::uint64_t running) { return running == 0; });
}

}  // namespace tessaran::session
