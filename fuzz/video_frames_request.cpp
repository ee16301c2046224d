// A page's frame-scrubbing requests: the id and the seek, read as the scrub events read them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/classify.h"
#include "video/scrub_front.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace v = tessaran::video;
  auto payload = tessaran::bridge::parse_web_event_payload(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!payload) return 0;
  const nlohmann::json plain = *payload;
  (void)v::read_request_id(plain);
  (void)v::deserialize_seek_request(plain);
  return 0;
}
