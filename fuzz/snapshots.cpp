// Snapshot answers as the sync reads them: the text parsed as it is read, in both body
// forms. Whatever is read stays within what the answer's size holds, and every entry
// names a file or a folder of the tree within its kind's length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "product_api/snapshots.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace api = tessaran::product_api;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto form : {api::SnapshotBodyForm::Identifiers, api::SnapshotBodyForm::ExternalIds}) {
    auto entries = api::read_snapshot_entries(text, form);
    if (!entries) continue;
    if (entries->size() > size / api::kMinSnapshotItemBytes + 1) std::abort();
    for (const api::SnapshotEntry& entry : *entries) {
      if (entry.identifier && entry.identifier->size() > api::kMaxSnapshotIdentifierBytes) std::abort();
      if (entry.relative_path && entry.relative_path->size() > api::kMaxSnapshotTextBytes) std::abort();
      if (!entry.identifier && !entry.relative_path && !(form == api::SnapshotBodyForm::ExternalIds && entry.is_file))
        std::abort();
    }
  }
  return 0;
}
