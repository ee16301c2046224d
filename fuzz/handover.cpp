// Single-instance hand-over frames from another local process. A decoded frame
// encodes to the same payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace p = tessaran::platform;
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto handover = p::decode_handover_payload(payload);
  if (!handover) return 0;
  auto again = p::decode_handover_payload(p::encode_handover(*handover).substr(8));
  if (!again || *again != *handover) std::abort();
  for (const auto& arg : handover->args) (void)p::local_path_from_argument(arg);
  return 0;
}
