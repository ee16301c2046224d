// The saved window state file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/window_state.h"

// Feeds arbitrary bytes to the window state parser and ignores the outcome, so refused text is no
// failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tessaran::app::parse_window_state_file(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
