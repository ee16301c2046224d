// Form-urlencoded text: serialising the parsed pairs and parsing again gives the
// same pairs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url/form_urlencoded.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto pairs = tessaran::form_urlencoded_parse(input);
  if (tessaran::form_urlencoded_parse(tessaran::form_urlencoded_serialize(pairs)) != pairs) std::abort();
  return 0;
}
