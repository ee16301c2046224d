/*
 * Checks what the page sends and keeps the session map and the list of refusals in step with its
 * requests. A refusal is stored only for an id that has no session. Where both locks are held,
 * sessions is taken before failures, and push_state runs after they are released.
 */
#include "video/scrub_front.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/log/log.h"

namespace tessaran::video {

bool is_valid_request_id(std::string_view id) {
  // ASCII only, whatever the locale the desktop toolkit set.
  return id.size() >= 8 && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
         });
}

Result<SeekRequest> deserialize_seek_request(const nlohmann::json& payload) {
  if (!payload.is_object()) return fail("invalid type: expected struct SeekRequest");
  SeekRequest request;
  auto frame = payload.find("frame");
  if (frame == payload.end()) return fail("missing field `frame`");
  // The parser reads a fraction or an exponent as a float, a minus sign as signed.
  if (!frame->is_number_unsigned()) return fail("invalid type for `frame`: expected u32");
  // 3.0 and -1 are refused above. Reading 64 bits first lets 4294967296 be refused instead of
  // being cut to 0.
  auto value = frame->get<std::uint64_t>();
  if (value > std::numeric_limits<std::uint32_t>::max()) return fail("invalid value for `frame`: expected u32");
  request.frame = static_cast<std::uint32_t>(value);
  if (auto haptic = payload.find("haptic"); haptic != payload.end()) {
    // A null counts as present, so it is refused too; only a missing key leaves the default false.
    if (!haptic->is_boolean()) return fail("invalid type for `haptic`: expected a boolean");
    request.haptic = haptic->get<bool>();
  }
  return request;
}

void remove_scrub_failures(ScrubEngine& engine, const std::string& id) {
  if (auto failures = engine.failures.lock()) {
    std::erase_if(**failures, [&](const ScrubFailure& failure) { return failure.id == id; });
  }
}

void reject_scrub_request(const ScrubServices& services, const std::string& id, ScrubCode code) {
  log::warn("tessaran_desktop_lib::ffmpeg::scrub", "scrub[{}]: {}", id, scrub_code_name(code));
  if (auto sessions = services.engine.sessions.lock(); sessions && !(*sessions)->contains(id)) {
    if (auto failures = services.engine.failures.lock()) {
      // Dropping this id's old entry first keeps a repeated refusal from pushing out another id.
      // With a and b stored, refusing b again leaves a, b; refusing c leaves b, c.
      std::erase_if(**failures, [&](const ScrubFailure& failure) { return failure.id == id; });
      if ((*failures)->size() >= kMaxScrubFailures) (*failures)->pop_front();
      (*failures)->push_back({id, code});
    }
  }
  if (services.push_state) services.push_state();
}

void close_scrub_session(const ScrubServices& services, const std::string& id) {
  remove_scrub_failures(services.engine, id);
  // Moved out of the map under the lock, so the slow folder deletion below runs without holding
  // it.
  std::optional<ScrubSession> removed;
  if (auto sessions = services.engine.sessions.lock()) {
    auto found = (*sessions)->find(id);
    if (found != (*sessions)->end()) {
      removed = std::move(found->second);
      (*sessions)->erase(found);
    }
  }
  if (removed) {
    // An extraction still holding this ticket sees a new generation at its next check and stops.
    removed->ticket->generation.fetch_add(1);
    if (removed->token) unregister_frame_folder(services.frames, *removed->token);
    // No source path means the preparation has not finished or has failed; run_scrub_session then
    // deletes the work folder itself.
    if (removed->source_path) {
      std::error_code ignored;
      std::filesystem::remove_all(removed->source_path->parent_path(), ignored);
    }
  }
  if (services.push_state) services.push_state();
}

}  // namespace tessaran::video
