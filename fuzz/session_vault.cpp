// The session vault file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "session/vault.h"

// Hands the raw input to the vault parser and drops the result, so only a crash counts as a
// failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tessaran::session::parse_session_vault(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
