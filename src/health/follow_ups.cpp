// What a focus of the shell window or a resume sets off: the page's tab health check and
// a spaced, gated re-read of the session cookies on a thread of its own.

#include <limits>

#include <fmt/format.h>

#include "base/background_threads.h"
#include "base/clock.h"
#include "base/log/log.h"
#include "health/health.h"
#include "health/health_internal.h"
#include "health/watchers.h"

namespace tessaran::health {
namespace {

constexpr std::int64_t kSignOutQuietSecs = 60;
constexpr std::int64_t kRecheckSpacingSecs = 300;
constexpr std::string_view kRecheckCaller = "session_recheck";

// Clamps where plain subtraction would overflow, which is undefined for signed integers.
// Subtracting a negative can only overflow upwards, so that case gives the maximum; the other
// gives the minimum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// An unset reader counts as 0, which the gates below take as no sign-out and no cooldown.
std::int64_t read_or_zero(const std::function<std::int64_t()>& read) { return read ? read() : 0; }

}  // namespace

// Holds the time of the last claimed recheck; 0 means none has been claimed yet. It is shared by
// all callers in the process.
std::atomic<std::int64_t>& last_session_recheck_unix_secs() {
  static std::atomic<std::int64_t> claimed{0};
  return claimed;
}

// An installed hook replaces the normal emit. The result is dropped on both paths, so the caller
// does not learn whether the event was delivered.
void request_tab_health_check(const framework::App& app, std::string_view reason) {
  log::debug(log::kRootTarget, "health-check: requested (reason={})", reason);
  framework::Json payload = framework::Json::object();
  payload["reason"] = std::string(reason);
  auto* state = health_state(app);
  if (state != nullptr && state->neighbours.emit_to_main) {
    (void)state->neighbours.emit_to_main(app, kTabHealthCheckEvent, std::move(payload));
  } else {
    (void)app.emit_to(kMainLabel, kTabHealthCheckEvent, std::move(payload));
  }
}

void spawn_session_recheck(const framework::App& app, std::string_view reason) {
  auto* state = health_state(app);
  if (state == nullptr) return;
  const HealthNeighbours& n = state->neighbours;

  const std::int64_t signed_out = read_or_zero(n.signed_out_at_unix_secs);
  // With a sign-out at 1000, a call at 1059 stops here and one at 1060 goes on.
  if (signed_out != 0 && saturating_sub(unix_now_secs(), signed_out) < kSignOutQuietSecs) return;
  if (unix_now_secs() < read_or_zero(n.cooldown_until_unix_secs)) return;
  const std::int64_t now = unix_now_secs();
  std::int64_t seen = last_session_recheck_unix_secs().load();
  if (seen != 0 && saturating_sub(now, seen) < kRecheckSpacingSecs) return;
  // Two callers may load the same old value and both pass the spacing test. The exchange succeeds
  // for one of them; the other finds the value changed and leaves without starting a thread.
  if (!last_session_recheck_unix_secs().compare_exchange_strong(seen, now)) return;

  // The claim stays even when the thread cannot start: the next try comes 300 s later.
  auto body = [app, reason = std::string(reason)] { run_session_recheck(app, reason); };
  // The body owns copies of the app handle and the reason, because it can run after this call has
  // returned and the caller's view is gone.
  bool started = false;
  if (n.start_thread) {
    started = n.start_thread(body);
  } else {
    started = threads::spawn_background("session-recheck", body).has_value();
  }
  if (!started) {
    add_redacted_breadcrumb("session", fmt::format("session recheck ({}) could not start its thread", reason));
  }
}

void run_session_recheck(const framework::App& app, const std::string& reason) {
  auto* state = health_state(app);
  // Starting out as a failure sends a missing state or an unset reader down the same path as a
  // failed read.
  Result<SessionCookieSummary> read = fail("no session reader is installed");
  if (state != nullptr && state->neighbours.read_session_cookies) {
    read = state->neighbours.read_session_cookies(app, kRecheckCaller);
  }
  if (!read) {
    add_redacted_breadcrumb("session",
                            fmt::format("session recheck ({}) could not read cookies: {}", reason, read.error()));
    return;
  }
  add_redacted_breadcrumb("session", fmt::format("recheck {}: {} cookie(s), raw_refresh={} [{}]", reason, read->count,
                                                 read->raw_refresh, read->description));
}

}  // namespace tessaran::health
