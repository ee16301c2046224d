// Requests of the shell asset scheme against the embedded front end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/assets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tessaran::config::AssetProvider provider(tessaran::config::embedded_assets());
  tessaran::platform::SchemeRequest request;
  request.url.assign(reinterpret_cast<const char*>(data), size);
  (void)tessaran::config::serve_asset(provider, "default-src 'self'", request);
  return 0;
}
