#pragma once

// The export conversion: runs ffmpeg once with the built arguments, turns its
// "-progress pipe:1" report into the job's progress in hundredths, keeps the last
// 4096 bytes of its error output, and maps how it ended to an outcome. A cancel
// from any thread kills the tool at once.
//
//   auto slot = std::make_shared<ToolProcessSlot>();
//   auto outcome = run_tool_process({.duration_us = 10'000'000, .program = ffmpeg,
//                                    .arguments = args.arguments, .slot = slot,
//                                    .engine = &engine, .job_id = id});  // blocking
//   stop_tool_process(*slot);  // from the cancel side

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "video/export_engine.h"

namespace tessaran::video {

inline constexpr std::size_t kStderrTailBytes = 4096;
inline constexpr std::chrono::seconds kConversionStallLimit{120};

enum class ToolRunOutcome { Completed, EncodeFailed, Canceled };

struct ToolRunRequest {
  std::optional<std::uint64_t> duration_us;  // the expected length of the output
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::shared_ptr<ToolProcessSlot> slot;
  // The job whose progress this run reports, and the push after a change.
  ExportEngine* engine = nullptr;
  std::string job_id;
  std::function<void()> state_changed;
  // Limits: no progress line for this long, and output beyond the cap, end the run.
  std::chrono::milliseconds stall_limit = kConversionStallLimit;
  std::uint64_t output_cap = 64ull * 1024 * 1024;
};

// Blocks until the tool has ended and been reaped.
ToolRunOutcome run_tool_process(const ToolRunRequest& request);

// Sets the cancel flag and kills a registered tool. Never fails.
void stop_tool_process(ToolProcessSlot& slot);

// The fraction one progress line gives: "out_time_us"/"out_time_ms" against the
// duration, "progress=end" as 1.0; none for every other line.
std::optional<float> progress_line_fraction(std::string_view line, std::optional<std::uint64_t> duration_us);

// Keeps the newest `kStderrTailBytes` of what is appended.
class StderrTail {
 public:
  void append(std::string_view bytes);
  // The bytes as text, invalid UTF-8 replaced (a cut inside a character gives U+FFFD).
  std::string text() const;

 private:
  std::string bytes_;
};

}  // namespace tessaran::video
