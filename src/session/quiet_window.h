#pragma once

// What holds the session code still while a sign-out settles: the time of the last
// sign-out with the 60 s quiet window after it, and the count of logout purges still
// deleting cookies, on which cookie readers wait.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tessaran::session {

inline constexpr std::int64_t kQuietWindowSecs = 60;

// Seconds since 1970 of the last sign-out; 0: none remembered.
std::atomic<std::int64_t>& signed_out_at();
// Open while signed_out_at is set and less than 60 s old (a future time counts as open).
bool in_post_logout_quiet_window();

// Counts a purge in; each one is matched by exactly one finish_logout_purge.
void begin_logout_purge();
void finish_logout_purge();
// Waits until no purge runs, at most `limit` (monotonic). True when none runs any more.
bool wait_for_logout_purges(std::chrono::steady_clock::duration limit);

}  // namespace tessaran::session
