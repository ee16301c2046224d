#pragma once

// The session's managed states.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/guarded.h"

namespace tessaran::session {

// The sign-in loopback listener: the stop flag of the current listener, if any.
struct AuthCallbackState {
  Guarded<std::optional<std::shared_ptr<std::atomic<bool>>>> current_stop;
};

// The `userData` of the last authenticated verification (any JSON value, null
// included), taken by the user summary; none yet.
struct CachedVerifyUserData {
  Guarded<std::optional<nlohmann::ordered_json>> user_data;
};

}  // namespace tessaran::session
