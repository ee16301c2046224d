// The video tool's probe JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "video/media_probe.h"

// Passes arbitrary bytes to the probe reader as text; the result is dropped, since only crashes
// matter here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tessaran::video::read_probe_facts(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
