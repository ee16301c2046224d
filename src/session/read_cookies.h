#pragma once

// The session's cookies for a named native caller ("sync", "verify_session", ...):
// waits for a running logout purge, reads the jar, and when the jar lost the raw
// refresh cookie or cannot be read, restores or serves the vault, or accepts that the
// user signed out. Blocks for seconds: never call it on the main thread.
//
//   auto cookies = read_session_cookies("sync");
//   if (!cookies) return fail(cookies.error());

#include <chrono>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "session/cookies.h"
#include "session/verify.h"

namespace tessaran::session {

// A command's answer when its blocking job (the cookie read and what follows) panicked or
// was cancelled; the runtime's description follows.
inline constexpr std::string_view kCookieLookupPanicked = "Cookie lookup task panicked: ";

Result<std::vector<SessionCookie>> read_session_cookies(std::string_view caller);
// The backend's word on vaulted cookies; Indeterminate without a request when they
// make no Cookie header.
SessionVerdict verdict_for_vaulted_cookies(const std::vector<StoredSessionCookie>& records);
void report_wrapped_refresh_without_raw(std::string_view caller, std::string_view identities,
                                        std::string_view diagnostics);

// Tests only: the longest wait for running purges (20 s otherwise).
void set_purge_wait_limit_for_test(std::chrono::milliseconds limit);

}  // namespace tessaran::session
