#include "video/scrub_engine.h"

namespace tessaran::video {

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
