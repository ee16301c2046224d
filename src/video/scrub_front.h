#pragma once

// The page requests of scrubbing that need no download: reading ids and seeks,
// refusals kept for the page, and closing a session.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "video/frame_folders.h"
#include "video/scrub_engine.h"

namespace tessaran::video {

struct SeekRequest {
  std::uint32_t frame = 0;
  bool haptic = false;
};

// 8 to 64 ASCII letters, digits or "-" (export requests' ids too); a page event's id is
// read with web_event_request_id (export_request.h).
bool is_valid_request_id(std::string_view id);
// Strict: "frame" an integer written without fraction or exponent, 0 to 2^32 - 1;
// "haptic" a boolean when present.
Result<SeekRequest> deserialize_seek_request(const nlohmann::json& payload);

// What the requests reach besides the engine.
struct ScrubServices {
  ScrubEngine& engine;
  FrameSessionState& frames;
  std::function<void()> push_state;
};

void remove_scrub_failures(ScrubEngine& engine, const std::string& id);
// Keeps the two most recent refusals, one per id; a live session is never shadowed.
void reject_scrub_request(const ScrubServices& services, const std::string& id, ScrubCode code);
// Stops the session's work, unregisters its frames and deletes its work folder.
void close_scrub_session(const ScrubServices& services, const std::string& id);

}  // namespace tessaran::video
