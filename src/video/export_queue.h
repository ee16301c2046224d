#pragma once

// The export queue: at most 4 active jobs and 8 entries, one detached task per job,
// refusals kept as failed entries, cancel and retry. Every outcome reaches pages
// through the export state.
//
//   enqueue_export_job(engine, request);   // from the page bridge
//   cancel_export_job(engine, "clip-0001");

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "video/export_engine.h"

namespace tessaran::video {

inline constexpr std::size_t kMaxActiveExportJobs = 4;
inline constexpr std::size_t kMaxExportEntries = 8;
inline constexpr std::string_view kExportJobLogTarget = "tessaran_desktop_lib::ffmpeg::job";

enum class MediaError : std::uint8_t { NoEncoder, DecodeFailed };

// How a job fails; `Component` and `Media` carry their cause.
struct ExportJobError {
  enum class Kind : std::uint8_t {
    Component,
    Media,
    Network,
    NoSpace,
    Permission,
    EncodeFailed,
    DeliveryFailed,
    TrimOutOfRange,
    TooLarge,
    UploadFailed,
    SessionExpired,
    Canceled,
  };
  Kind kind = Kind::Canceled;
  ComponentError component = ComponentError::canceled;
  MediaError media = MediaError::DecodeFailed;

  static ExportJobError of(Kind kind) { return {kind}; }
  static ExportJobError of(ComponentError error) { return {Kind::Component, error}; }
  static ExportJobError of(MediaError error) { return {Kind::Media, ComponentError::canceled, error}; }
};
std::string_view job_error_code(const ExportJobError& error);
bool is_retryable_code(std::string_view code);

struct Downloaded {
  std::string file_name;
};
using ExportOutcome = std::variant<UploadResult, Downloaded>;

void enqueue_export_job(ExportEngine& engine, ExportRequest request);
void record_failed_export_job(ExportEngine& engine, const std::string& id, std::string_view code, bool retryable,
                              std::optional<ExportRequest> request);
void cancel_export_job(ExportEngine& engine, const std::string& id);
// Re-queues a terminal entry that holds a request; anything else changes nothing.
void retry_export_job(ExportEngine& engine, const std::string& id);
// The body of one job's task.
void run_export_worker(ExportEngine& engine, ExportRequest request, std::shared_ptr<ToolProcessSlot> slot);

// Changes the job's view under the lock; pushes when it changed. False: no entry.
bool update_export_job(ExportEngine& engine, const std::string& id, const std::function<void(ExportJob&)>& change);
void set_export_job_phase(ExportEngine& engine, const std::string& id, ExportPhase phase);

}  // namespace tessaran::video
