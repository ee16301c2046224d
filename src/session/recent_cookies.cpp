/*
 * Serves a kept read while it is fresh and otherwise takes a new one, releasing the lock during
 * the slow jar read.
 */
#include "session/recent_cookies.h"

#include "session/quiet_window.h"
#include "session/read_cookies.h"

namespace tessaran::session {

Result<std::vector<SessionCookie>> RecentSessionCookies::read() {
  const auto now = clock().now_steady();
  const std::int64_t sign_out = signed_out_at().load();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A zero limit turns the wait into a mere check for a running purge.
    const bool purging = !wait_for_logout_purges(std::chrono::steady_clock::duration::zero());
    if (kept_ && !purging && kept_->signed_out_at == sign_out && now >= kept_->at && now - kept_->at < kKeep) {
      return kept_->cookies;
    }
    kept_.reset();
  }
  auto cookies = read_session_cookies(caller_);
  if (!cookies) return cookies;
  // Age counts from before the read: one that took 400 ms is served for 600 ms more.
  std::lock_guard<std::mutex> lock(mutex_);
  // A sign-out during the read makes it no read to keep.
  if (signed_out_at().load() == sign_out) kept_ = Kept{now, sign_out, *cookies};
  return cookies;
}

}  // namespace tessaran::session
