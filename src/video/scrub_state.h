#pragma once

// The page-facing picture of the scrub sessions (schema 1), its compact JSON and the
// script that hands it to every product page.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "video/scrub_engine.h"

namespace tessaran::framework {
class App;
}

namespace tessaran::video {

struct ScrubSessionView {
  ScrubPhase phase = ScrubPhase::preparing;
  std::optional<std::string> token;
  std::uint32_t frame_count = 0;
  std::optional<float> fps;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint64_t> duration_us;
  std::optional<std::uint32_t> ready_from;
  std::optional<std::uint32_t> ready_to;
  std::optional<ScrubCode> code;
};

struct ScrubSessionsState {
  std::uint32_t schema = 1;
  // Key order carries no meaning; an ordered map keeps the text stable.
  std::map<std::string, ScrubSessionView> sessions;
};

inline constexpr std::string_view kScrubStateScript =
    "(() => {\n  const state = __STATE_JSON__;\n  try {\n    window.__tessaranDesktopVideoFrames && "
    "window.__tessaranDesktopVideoFrames.setState(state);\n  } catch (_e) {\n  }\n})();\n";

ScrubSessionsState scrub_sessions_snapshot(ScrubEngine& engine);
void scrub_state_json(const ScrubSessionsState& state, std::string& out);
// The state script with every placeholder replaced by `json`.
std::string scrub_state_script(std::string_view json);
// The float as the shortest text that reads back the same, always with a fraction.
std::string shortest_f32_text(float value);

// Where the script goes: one webview by label, evaluated from any thread.
struct ScrubPageTarget {
  std::function<std::vector<std::string>()> labels;
  std::function<Result<void>(const std::string& label, const std::string& script)> eval;
};
// Every webview but "main" and "preferences" receives the script; a failure is logged
// and the walk goes on.
void push_scrub_state(ScrubEngine& engine, const ScrubPageTarget& target);
// The same through the application's webviews.
void push_scrub_state(const framework::App& app);
ScrubPageTarget app_page_target(const framework::App& app);

}  // namespace tessaran::video
