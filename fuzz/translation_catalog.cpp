// The translation catalog reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "i18n/bundled_catalog.h"

// Runs the catalog reader on arbitrary bytes; a refused catalog is as good an outcome as a read
// one.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tessaran::i18n::read_native_catalog(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
