// A page's request to copy a video to the clipboard, read as the bridge reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/classify.h"
#include "bridge/policy.h"
#include "video/copy_video_request.h"

// Parses the input as a web-event payload and feeds it to the request-id, request and file-name
// readers. Their results are dropped, so a run looks only for crashes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace v = tessaran::video;
  auto payload = tessaran::bridge::parse_web_event_payload(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!payload) return 0;
  auto id = v::copy_video_request_id(*payload);
  (void)v::read_copy_video_request(id.value_or("x"), *payload, tessaran::bridge::is_allowed_video_source_url);
  if (payload->is_object()) {
    auto name = payload->find("filename");
    auto mime = payload->find("mimeType");
    // The name builder is called directly, whether or not the request was accepted. Both fields
    // must be strings, since get would throw on another type.
    if (name != payload->end() && name->is_string() && mime != payload->end() && mime->is_string()) {
      (void)v::copy_video_file_name(name->get<std::string>(), mime->get<std::string>());
    }
  }
  return 0;
}
