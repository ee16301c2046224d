// The onboarding status and checklist files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "onboarding/onboarding_files.h"

// Gives the same bytes to both loaders, so one input exercises the status and the checklist
// reader, whichever it resembles.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)tessaran::onboarding::load_onboarding_status(bytes);
  (void)tessaran::onboarding::load_onboarding_checklist(bytes);
  return 0;
}
