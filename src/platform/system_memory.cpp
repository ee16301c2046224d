/*
 * Hands on the platform's memory reading, with a failed reading and a zero total becoming the same
 * error.
 */
#include "platform/system_memory.h"

namespace tessaran::platform {

Expected<MemoryInfo, std::string> read_system_memory_status(System& system) {
  auto memory = system.memory();
  if (!memory || memory->total_bytes == 0) return tl::unexpected(std::string(kSystemMemoryUnavailable));
  return *memory;
}

}  // namespace tessaran::platform
