// Product API answers: the body check and the record readers on it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "product_api/api_client.h"
#include "product_api/api_records.h"
#include "product_api/uploads.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace api = tessaran::product_api;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)api::read_files_page(text);
  (void)api::read_creation(text);
  (void)api::read_presign(text);
  if (auto value = api::parse_api_json(text)) (void)api::read_creation_value(*value);
  return 0;
}
