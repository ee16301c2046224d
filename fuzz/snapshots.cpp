// Snapshot answers as the sync reads them: the text parsed as it is read, in both body forms.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "product_api/snapshots.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace api = tessaran::product_api;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)api::read_snapshot_entries(text, api::SnapshotBodyForm::Identifiers);
  (void)api::read_snapshot_entries(text, api::SnapshotBodyForm::ExternalIds);
  return 0;
}
