#pragma once

// The machine's physical memory as pages and the health checks read it: total and
// available bytes from the platform's memory fact, or one fixed error text.
//
//   auto memory = platform::read_system_memory_status(app.platform().system());

#include <string>
#include <string_view>

#include "base/expected.h"
#include "platform/platform.h"

namespace tessaran::platform {

inline constexpr std::string_view kSystemMemoryUnavailable = "system-memory-unavailable";

// Any failure of the platform, or a total of zero (nothing could be read), gives
// "system-memory-unavailable".
Expected<MemoryInfo, std::string> read_system_memory_status(System& system);

}  // namespace tessaran::platform
