// The notification preferences file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "notifications/preferences.h"

// Passes the raw bytes to the preferences loader and ignores the result; broken content must not
// crash it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)tessaran::notifications::load_notification_preferences(bytes);
  return 0;
}
