// Request heads sent to the loopback media server by any local process, and the
// fields it reads from them (Host, Origin, Range).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "local_media/local_scheme.h"
#include "local_media/loopback_media.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace m = tessaran::local_media;
  auto request = m::parse_media_request_head(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request) return 0;
  (void)(request->header("Host") == "127.0.0.1:8080");
  if (auto origin = request->header("Origin")) (void)m::is_allowed_media_origin(*origin);
  if (auto range = request->header("Range")) (void)m::parse_byte_range(*range, 123456);
  return 0;
}
