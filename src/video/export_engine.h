#pragma once

// The managed export engine: the installed video tool component and the install's
// fields, each behind its own lock, and the export jobs. Registered by the builder
// for the whole run.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "video/component.h"

namespace tessaran::video {

// The part of an export job the install and the tool runner report into.
struct ExportJobEntry {
  std::string id;
  std::optional<float> progress;
  bool operator==(const ExportJobEntry&) const = default;
};

struct ExportEngine {
  Guarded<std::optional<InstalledToolComponent>> component;
  // One install at a time, held across the downloads and the probe.
  std::mutex install_lock;
  std::atomic<bool> cancel_install{false};
  Guarded<std::optional<float>> install_progress;
  Guarded<std::optional<ComponentError>> install_error;
  Guarded<std::vector<ExportJobEntry>> jobs;
};

// What an install needs from the program around it.
struct InstallContext {
  // The tools folder (ffmpeg_tools_dir), or why it cannot be resolved.
  ComponentResult<std::filesystem::path> tools_dir = tl::unexpected(ComponentError::permission);
  std::optional<std::string> user_agent;
  // Free bytes of the volume holding the path; none when it cannot be measured.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds read_timeout{60'000};
  // Called after every change of the install fields (the export state push).
  std::function<void()> state_changed;
};

// statvfs of the path: the bytes an unprivileged user may still write.
std::optional<std::uint64_t> measure_free_space(const std::filesystem::path& path);

// Makes the component ready: the held one (if its files are still there), a trusted
// installation on disk whose executables hash to the manifest's digests, or a fresh
// download, verification and probe. Blocks: run it on the blocking pool. With a job
// id, that job's progress mirrors the download.
ComponentResult<InstalledToolComponent> install_ffmpeg_component(ExportEngine& engine, const InstallContext& context,
                                                                 const std::optional<std::string>& job_id);

}  // namespace tessaran::video
