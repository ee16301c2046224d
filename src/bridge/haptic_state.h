#pragma once

// Haptic feedback requested by pages.

#include <cstdint>
#include <optional>

#include "base/guarded.h"

namespace tessaran::bridge {

// Nothing recorded yet.
struct HapticState {
  Guarded<std::optional<std::int64_t>> last_pulse_millis;
};

}  // namespace tessaran::bridge
