// The strict JSON reader walking any text to its end, as the record readers do.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reader = tessaran::strict_json::Reader::from_text(text);
  if (reader.read_any()) (void)reader.finish();
  auto skipping = tessaran::strict_json::Reader::from_text(text);
  if (skipping.skip_value()) (void)skipping.finish();
  return 0;
}
