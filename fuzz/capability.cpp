// Capability files (also added at run time as JSON text).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/acl/capability.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tessaran::acl::parse_capability(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
