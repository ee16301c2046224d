// Product API answers: the body check and the record readers on it; an identifier that
// is read is always a usable one, and a files page within its limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "product_api/api_client.h"
#include "product_api/api_records.h"
#include "product_api/uploads.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace api = tessaran::product_api;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Whatever is read, an identifier in it can only name a file, never a path.
  const auto usable = [](const api::Creation& creation) {
    if (creation.identifier && !api::is_usable_creation_identifier(*creation.identifier)) std::abort();
  };
  if (auto page = api::read_files_page(text)) {
    // A page holds no more than it was asked for, and no reference longer than one can be.
    if (page->data.size() + page->refused.size() > api::kFilesPageSize) std::abort();
    for (const auto& item : page->data) {
      if (item.creation) usable(*item.creation);
      if (item.reference && item.reference->size() > api::kMaxRecordReferenceBytes) std::abort();
    }
  }
  if (auto creation = api::read_creation(text)) usable(*creation);
  (void)api::read_presign(text);
  if (auto value = api::parse_api_json(text)) (void)api::read_creation_value(*value);
  return 0;
}
