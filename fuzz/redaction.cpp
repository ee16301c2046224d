// Any text through both redactions: they never fail, no control character of the text
// reaches a log line (each one is written as \xNN), and a registered secret placed
// anywhere in the text never comes out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "base/log/secrets.h"

namespace {

constexpr std::string_view kSecret = "Fz9RegisteredQx7Secret";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = [] {
    tessaran::log::register_secret(kSecret);
    return true;
  }();
  (void)registered;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& out : {tessaran::redact_credentials(text), tessaran::redact_for_log(text)}) {
    for (unsigned char c : out) {
      if (c < 0x20 || c == 0x7f) std::abort();
    }
  }
  const std::size_t at = size == 0 ? 0 : data[0] % (size + 1);
  const std::string planted = std::string(text.substr(0, at)) + std::string(kSecret) + std::string(text.substr(at));
  for (const std::string& out : {tessaran::redact_credentials(planted), tessaran::redact_for_log(planted)}) {
    if (out.find(kSecret) != std::string::npos) std::abort();
  }
  return 0;
}
