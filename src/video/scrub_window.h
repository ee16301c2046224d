#pragma once

// Planning a frame request: move the focus, stop older requests of the session, drop
// frames far from the focus and list the missing frames near it, nearest first.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "video/scrub_engine.h"

namespace tessaran::video {

inline constexpr std::int64_t kScrubWindowHalfUs = 5'000'000;
inline constexpr std::uint32_t kScrubNearRadius = 5;

struct FrameRun {
  std::uint32_t first = 0;
  std::uint32_t count = 1;
  bool operator==(const FrameRun&) const = default;
};

struct ScrubSeekPlan {
  std::shared_ptr<ScrubTicket> ticket;
  std::uint64_t generation = 0;
  std::filesystem::path source_path;
  std::filesystem::path frames_dir;
  ScrubFrameIndex frames;
  std::optional<std::uint32_t> width;
  std::optional<std::int64_t> start_us;
  std::vector<FrameRun> runs;
};

// The frames within 5 s either side of frame n (clamped to the index), or nothing for
// an empty index.
std::optional<std::pair<std::uint32_t, std::uint32_t>> scrub_time_window(const std::vector<ProbePacket>& frames,
                                                                         std::uint32_t n);

// Runs of [lo, hi] not in `extracted`, ascending.
std::vector<FrameRun> missing_frame_runs(std::uint32_t lo, std::uint32_t hi, const std::set<std::uint32_t>& extracted);

// Nothing when there is no session, its lock is poisoned or its paths are not ready;
// focus and generation move whenever the session exists. `play_haptic_tick` is called
// outside the lock when the haptic flag is set and the focus changed.
std::optional<ScrubSeekPlan> plan_scrub_seek(ScrubEngine& engine, const std::string& id, std::uint32_t frame,
                                             bool haptic, const std::function<void()>& play_haptic_tick);

// The file of frame n inside a frame folder: the name is rebuilt from the number only.
std::filesystem::path scrub_frame_file(const std::filesystem::path& frames_dir, std::uint32_t n);

}  // namespace tessaran::video
