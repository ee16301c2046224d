#pragma once

// One export job from an accepted request to a delivered file: component, the save
// dialog when the user picks every destination, the source fetched into the work
// folder, probe and trim, plan and space check, one conversion at a time with
// hardware-encoder fallback, then delivery into the download folder or as a temporal
// upload. Blocking: it runs as the job's task.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/expected.h"
#include "video/export_engine.h"
#include "video/export_queue.h"

namespace tessaran::video {

inline constexpr std::uint64_t kExportSpaceMargin = 314'572'800;
inline constexpr std::uint64_t kUploadLimitBytes = 209'715'200;
inline constexpr std::string_view kUploadMimeType = "video/mp4";

using ExportJobResult = Expected<ExportOutcome, ExportJobError>;

ExportJobResult run_export_job(ExportEngine& engine, const ExportRequest& request,
                               const std::shared_ptr<ToolProcessSlot>& slot,
                               const std::optional<std::filesystem::path>& work_folder);

// The size estimate of the output in bytes (before the margin).
std::uint64_t export_size_estimate(const ExportRequest& request, const ProbeFacts& facts,
                                   std::optional<std::uint64_t> output_duration_us, std::uint64_t source_size);

ExportJobResult deliver_export_download(ExportEngine& engine, const ExportRequest& request, const ToolProcessSlot& slot,
                                        const std::filesystem::path& output,
                                        const std::optional<std::filesystem::path>& chosen_path,
                                        const std::optional<std::string>& disposition_stem);
ExportJobResult deliver_export_upload(ExportEngine& engine, const ExportRequest& request,
                                      const std::shared_ptr<ToolProcessSlot>& slot, const std::filesystem::path& output,
                                      const InstalledToolComponent& component);

}  // namespace tessaran::video
