// Snapshot listings: an API answer, checked, then read as snapshot items.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "product_api/api_client.h"
#include "product_api/snapshots.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace api = tessaran::product_api;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = api::parse_api_json(text)) (void)api::read_snapshot_items(*value);
  return 0;
}
