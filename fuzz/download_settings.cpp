// The download settings state file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "downloads/download_settings.h"

// Hands the raw bytes to the settings loader and drops the result, so malformed input must not
// crash it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tessaran::downloads::load_download_settings_file(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
