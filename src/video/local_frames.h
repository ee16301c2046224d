#pragma once

// Serving scrub frames to pages over tessaran-local://localhost/{token}/frame-{n}.jpg.
// Nothing of the request is used as a path: the file name is rebuilt from the parsed
// number, and only a regular file (no link) of a registered folder is served.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "video/frame_folders.h"

namespace tessaran::video {

inline constexpr std::uint64_t kMaxFrameBytes = 16ULL * 1024 * 1024;

struct LocalResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The main window and the product tabs.
bool is_local_scheme_label(std::string_view label);

LocalResponse local_protocol_response(std::uint16_t status, std::string_view content_type, std::string body,
                                      std::optional<std::uint64_t> length = std::nullopt);
LocalResponse frame_response(std::string body, std::uint64_t length);
LocalResponse frame_not_found_response();
LocalResponse not_found_response();

struct FrameAddress {
  std::string token;
  std::uint32_t frame = 0;
};
// The frame route's grammar; nothing when the URI is not a frame address.
std::optional<FrameAddress> parse_frame_address(std::string_view uri);

// The label and method checks, then the frame route; other routes belong to Local
// media and answer not found here. Blocking: run it off the main thread.
LocalResponse serve_local_protocol(FrameSessionState& frames, std::string_view label, std::string_view method,
                                   std::string_view uri);

}  // namespace tessaran::video
