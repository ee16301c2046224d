// Blank-tab report records a page sends with its diagnostics. A context read writes
// to canonical JSON that reads back to the same JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "health/blank_tab.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace h = tessaran::health;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)h::normalize_blank_tab_shape(text.substr(0, 64));
  auto context = h::parse_blank_tab_context(text);
  if (!context) return 0;
  (void)h::blank_tab_context_acceptable(*context);
  const auto json = h::blank_tab_context_json(*context);
  auto again = h::parse_blank_tab_context(json);
  if (!again || h::blank_tab_context_json(*again) != json) std::abort();
  return 0;
}
