#pragma once

// The wall-clock second until which Sync passes wait. Tab creation raises it; the
// sync engine reads it before each pass. It only ever moves forward.

#include <cstdint>

namespace tessaran::tabs {

// Raises the hold to `until` unless it already lies later; gives the value in force.
std::int64_t raise_sync_start_hold(std::int64_t until);

}  // namespace tessaran::tabs
