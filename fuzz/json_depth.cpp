// The bounded parse every outside JSON goes through; what it lets through must be
// no deeper than the limit, so walking and printing it cannot overflow the stack.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_depth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace jd = tessaran::json_depth;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = jd::parse_bounded(text);
  if (value.is_discarded()) return 0;
  if (jd::value_too_deep(value)) std::abort();
  (void)value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
