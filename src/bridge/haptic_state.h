#pragma once

// Haptic feedback requested by pages: the instant of the last tick, which keeps the
// 25 ms rate limit.

#include <optional>

#include "base/clock.h"
#include "base/guarded.h"

namespace tessaran::bridge {

// Nothing recorded yet.
struct HapticState {
  Guarded<std::optional<Clock::SteadyTime>> last_tick;
};

}  // namespace tessaran::bridge
