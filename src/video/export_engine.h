#pragma once

// The managed export engine: the installed video tool component and the install's
// fields, each behind its own lock, the export jobs pages see, the encoders that
// failed this run, and the two locks held across waits (one install, one
// conversion at a time). Registered by the builder for the whole run.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/guarded.h"
#include "base/process.h"
#include "base/url/url.h"
#include "video/arguments.h"
#include "video/component.h"
#include "video/engine_workers.h"
#include "video/fifo_mutex.h"

namespace tessaran::video {

// One per export job: its cancel flag and the running tool.
struct ToolProcessSlot {
  std::mutex mutex;
  std::shared_ptr<process::ChildProcess> child;  // guarded by mutex; set while the tool runs
  std::atomic<bool> canceled{false};
};

enum class ExportPhase : std::uint8_t {
  queued,
  installing,
  downloading,
  preparing,
  converting,
  uploading,
  done,
  failed,
  canceled,
};
std::string_view export_phase_name(ExportPhase phase);
inline bool is_active_phase(ExportPhase phase) { return phase < ExportPhase::done; }

enum class Delivery : std::uint8_t { download, upload };
std::string_view delivery_name(Delivery delivery);
std::string_view codec_name(VideoCodec codec);

struct TrimFrames {
  std::uint32_t start_frame = 0;
  std::uint32_t end_frame = 0;  // inclusive
  bool operator==(const TrimFrames&) const = default;
};
using ExportTrim = std::variant<std::monostate, TrimWindow, TrimFrames>;

// A page's request after admission: every default filled in, every value clamped.
struct ExportRequest {
  std::string id;
  Url url;
  std::string label;  // cleaned; empty when the page gave none
  ExportTrim trim;
  Delivery delivery = Delivery::download;
  OutputSettings output;
};

struct UploadResult {
  std::string temporal_path;
  std::string mime_type;
  std::string file_name;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> duration_ms;
  bool operator==(const UploadResult&) const = default;
};

// The job as pages see it.
struct ExportJob {
  std::string id;
  ExportPhase phase = ExportPhase::queued;
  std::optional<float> progress;
  std::optional<std::string> file_name;
  std::optional<ExportContainer> container;
  std::optional<VideoCodec> codec;
  std::optional<std::string> encoder;
  std::optional<bool> hardware;
  std::optional<bool> tone_mapped;
  std::optional<Delivery> delivery;
  std::optional<bool> trimmed;
  std::optional<UploadResult> upload;
  std::optional<std::string> code;
  std::optional<bool> retryable;
  bool operator==(const ExportJob&) const = default;
};

struct ExportJobEntry {
  ExportJob job;
  std::optional<ExportRequest> request;  // none for refused page requests
  std::shared_ptr<ToolProcessSlot> slot = std::make_shared<ToolProcessSlot>();
};

struct ExportServices;

struct ExportEngine {
  Guarded<std::optional<InstalledToolComponent>> component;
  // One install at a time, held across the downloads and the probe.
  FifoMutex install_lock;
  std::atomic<bool> cancel_install{false};
  Guarded<std::vector<ExportJobEntry>> jobs;
  Guarded<std::vector<std::string>> failed_encoders;
  Guarded<std::optional<std::string>> last_pushed_state;
  // One conversion at a time, held across the tool run.
  FifoMutex convert_lock;
  Guarded<std::optional<float>> install_progress;
  Guarded<std::optional<ComponentError>> install_error;
  // Counts finished installs, so a caller can tell an install that ended after it
  // started waiting from one that ended before.
  std::atomic<std::uint64_t> installs_finished{0};
  // What jobs reach besides the engine (pages, downloads, the product API); set once
  // by the program's setup or a test before the first job.
  Guarded<std::shared_ptr<const ExportServices>> services;
  // The jobs and installs on the pools, which reach the engine by reference.
  EngineWorkers workers;

  ExportEngine() = default;
  ExportEngine(const ExportEngine&) = delete;
  ExportEngine& operator=(const ExportEngine&) = delete;
  // Cancels every job and install and waits for them (export_queue.cpp).
  ~ExportEngine();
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
  // The caller's own cancel mark: a caller cancelled while it waited for the install
  // lock downloads nothing.
  const std::atomic<bool>* caller_canceled = nullptr;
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
