// The sign-in loopback listener's request line from the browser (or any local
// process), its target and the callback's query, as one connection is served.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "session/auth_callback.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace s = tessaran::session;
  auto line = s::auth_callback_request_line(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!line) return 0;
  auto target = s::auth_callback_request_target(*line);
  if (!target) return 0;
  auto url = tessaran::Url::parse("http://127.0.0.1:43127" + *target);
  if (!url || url->path() != "/oauth/callback") return 0;
  (void)s::auth_callback_rejection(*url, "expected-state");
  return 0;
}
