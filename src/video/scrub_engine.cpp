#include "video/scrub_engine.h"

#include "base/log/log.h"

namespace tessaran::video {

ScrubEngine::~ScrubEngine() {
  // A job finds its session gone, or its plan outdated, at its next step and stops.
  std::unordered_map<std::string, ScrubSession> ended;
  if (auto held = sessions.lock()) ended.swap(**held);
  for (auto& [id, session] : ended) session.ticket->generation.fetch_add(1);
  if (!workers.wait_idle(kEngineWorkersEndLimit)) {
    // A tool run under way ends within its own time limit; the queue and the sessions it
    // reaches must outlive it.
    log::warn("tessaran_desktop_lib::ffmpeg::scrub", "scrub: sessions still running as the engine ends; waiting");
    while (!workers.wait_idle(kEngineWorkersEndLimit)) {
    }
  }
}

std::string_view scrub_phase_name(ScrubPhase phase) noexcept {
  switch (phase) {
    case ScrubPhase::preparing:
      return "preparing";
    case ScrubPhase::ready:
      return "ready";
    case ScrubPhase::failed:
      return "failed";
  }
  return "failed";
}

std::string_view scrub_code_name(ScrubCode code) noexcept {
  switch (code) {
    case ScrubCode::tools_unavailable:
      return "tools_unavailable";
    case ScrubCode::network:
      return "network";
    case ScrubCode::decode_failed:
      return "decode_failed";
    case ScrubCode::permission:
      return "permission";
    case ScrubCode::too_many_sessions:
      return "too_many_sessions";
    case ScrubCode::bad_payload:
      return "bad_payload";
  }
  return "bad_payload";
}

}  // namespace tessaran::video
