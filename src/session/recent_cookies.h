#pragma once

// The session's cookies for a caller that asks for them at every request: each read of
// read_session_cookies is a turn of the main loop and a question to the web engine, which
// waits behind whatever the window draws, and a first sync makes hundreds of requests a
// second. A read kept here serves the reads of the next second (by the clock in force); a
// sign-out since, or a logout purge under way, sends the next read to the jar again, and a
// failed read is never kept.
//
//   auto recent = std::make_shared<RecentSessionCookies>("sync");
//   auto cookies = recent->read();   // any thread but the main one

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "session/cookies.h"

namespace tessaran::session {

class RecentSessionCookies {
 public:
  static constexpr std::chrono::seconds kKeep{1};

  explicit RecentSessionCookies(std::string caller) : caller_(std::move(caller)) {}

  Result<std::vector<SessionCookie>> read();

 private:
  struct Kept {
    Clock::SteadyTime at;
    std::int64_t signed_out_at = 0;
    std::vector<SessionCookie> cookies;
  };
  const std::string caller_;
  std::mutex mutex_;
  std::optional<Kept> kept_;  // guarded by mutex_
};

}  // namespace tessaran::session
