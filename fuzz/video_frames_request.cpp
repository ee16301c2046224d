// A page's frame-scrubbing requests: the id and the seek, read as the scrub events read them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/classify.h"
#include "video/export_request.h"
#include "video/scrub_front.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace v = tessaran::video;
  auto payload = tessaran::bridge::parse_web_event_payload(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!payload) return 0;
  (void)v::web_event_request_id(*payload);
  const nlohmann::json plain = *payload;
  (void)v::deserialize_seek_request(plain);
  return 0;
}
