// The crash-report DSN.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crash/dsn.h"

// Parses the input as a DSN and, if that succeeds, builds the text, URL and header derived from
// it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto dsn = tessaran::crash::parse_dsn(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!dsn) return 0;
  (void)dsn->to_string();
  (void)dsn->envelope_url();
  (void)dsn->auth_header("tessaran-desktop/1.5.0");
  return 0;
}
