// Any text through both redactions: they never fail, and no control character of the
// text reaches a log line (each one is written as \xNN).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& out : {tessaran::redact_credentials(text), tessaran::redact_for_log(text)}) {
    for (unsigned char c : out) {
      if (c < 0x20 || c == 0x7f) std::abort();
    }
  }
  return 0;
}
