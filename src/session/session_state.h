#pragma once

// The session's managed states.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.h"

namespace tessaran::session {

// The sign-in loopback listener: the stop flag of the current listener, if any.
struct AuthCallbackState {
  Guarded<std::optional<std::shared_ptr<std::atomic<bool>>>> current_stop;
};

// The signed-in user's data from the last check: none yet.
struct CachedVerifyUserData {
  Guarded<std::optional<std::string>> user_json;
};

}  // namespace tessaran::session
