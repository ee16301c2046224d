#pragma once

// Preparing a scrub session: admission (two sessions at most), the component, the
// source downloaded once into a private work folder under the cache folder, both
// probes, the frame index and the frame folder, then the first frames around frame 0.
// A preparation that fails or is abandoned deletes its work folder.
//
//   run_scrub_session(preparation, "video-0001", url);  // blocking: a task of its own

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/url/url.h"
#include "video/export_engine.h"
#include "video/frame_folders.h"
#include "video/scrub_engine.h"
#include "video/scrub_extraction.h"

namespace tessaran::video {

inline constexpr std::uint64_t kScrubSourceCap = 2'147'483'648ULL;
inline constexpr std::uint64_t kScrubSpaceMargin = 314'572'800ULL;
inline constexpr std::string_view kScrubLogTarget = "tessaran_desktop_lib::ffmpeg::scrub";

// What a preparation reaches besides the scrub engine.
struct ScrubPreparation {
  ScrubEngine* engine = nullptr;
  FrameSessionState* frames = nullptr;
  ExportEngine* export_engine = nullptr;
  std::function<InstallContext()> install_context;
  // "<cache>/scrub"; none when the cache folder cannot be resolved.
  std::optional<std::filesystem::path> scrub_root;
  std::optional<std::string> user_agent;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
  // The hosts the source download may be redirected to; without it none.
  std::function<bool(const Url&)> source_redirect_allowed;
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds read_timeout{30'000};
  std::function<void()> push_state;
  std::function<void()> play_haptic_tick;
};

bool is_scrub_session_current(ScrubEngine& engine, const std::string& id, const std::shared_ptr<ScrubTicket>& ticket);

void run_scrub_session(const ScrubPreparation& preparation, const std::string& id, const Url& url);

// The extraction's hooks for this preparation's engines.
ScrubExtractionHooks scrub_extraction_hooks(const ScrubPreparation& preparation);

}  // namespace tessaran::video
