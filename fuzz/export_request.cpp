// A page's video export request, read as the bridge reads web-event payloads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/classify.h"
#include "bridge/policy.h"
#include "video/export_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace v = tessaran::video;
  auto payload = tessaran::bridge::parse_web_event_payload(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!payload) return 0;
  (void)v::web_event_request_id(*payload);
  (void)v::accept_export_request(*payload, tessaran::bridge::is_allowed_video_source_url);
  return 0;
}
