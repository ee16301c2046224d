// The update manifest from the update server, read as the check command reads it; the
// page's answer carries the whole manifest, which the bridge prints.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/plugins/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace p = tessaran::framework::plugins;
  auto offer = p::read_update_manifest(std::string_view(reinterpret_cast<const char*>(data), size), "1.5.0");
  if (!offer || !*offer) return 0;
  const auto copy = (*offer)->answer;
  (void)copy.dump(-1, ' ', false, tessaran::framework::Json::error_handler_t::replace);
  return 0;
}
