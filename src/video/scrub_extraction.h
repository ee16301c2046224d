#pragma once

// Turning a frame request into JPEG files: plan, then one video tool run per missing
// run of frames, each marked extracted only while its plan is still the current one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "video/scrub_window.h"

namespace tessaran::video {

inline constexpr std::uint32_t kScrubFrameWidth = 640;

// Seconds in plain decimal, shortest round-trip text, no exponent ("0", "1.5", "0.04").
std::string scrub_seek_seconds_text(double seconds);
std::vector<std::string> scrub_extraction_arguments(const ScrubSeekPlan& plan, const FrameRun& run,
                                                    const std::string& seek_seconds);

// What the extraction needs from the rest of the application.
struct ScrubExtractionHooks {
  // A copy of the installed ffmpeg, nothing when no component is held.
  std::function<std::optional<std::filesystem::path>()> ffmpeg;
  std::function<void()> play_haptic_tick;
  std::function<void()> push_state;
};

// Promotes a preparing session to ready when its focus frame is on disk and the ticket
// and generation are still the session's.
void mark_scrub_session_ready(ScrubEngine& engine, const std::string& id, const std::shared_ptr<ScrubTicket>& ticket,
                              std::uint64_t generation, const std::function<void()>& push_state);

// Plans the seek, then queues its tool runs for the engine's extraction turn, started
// through `spawn` (the blocking pool) when no other extraction runs: nothing waits on a
// thread meanwhile. Every run is cut off after the tool time limit; a seek overtaken by a
// newer one before its turn ends at once.
void queue_scrub_extraction(ScrubEngine& engine, const std::string& id, std::uint32_t frame, bool haptic,
                            const ScrubExtractionHooks& hooks, const ExtractionTurns::Spawn& spawn);

// The same, then waits for the runs to end: blocking, for the session's first frames
// (the opening job is a blocking one already).
void extract_scrub_frames(ScrubEngine& engine, const std::string& id, std::uint32_t frame, bool haptic,
                          const ScrubExtractionHooks& hooks);

}  // namespace tessaran::video
