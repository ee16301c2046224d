#pragma once

// The feedback outbox: one folder in the application-data folder in which every
// diagnostics report is one file holding its envelope exactly as it is uploaded.
// A report's extension is its state: "tmp" while written, "sending" while its
// command delivers it, "envelope" while queued for the outbox thread.
//
//   auto queued = feedback::queue_outbox_report(outbox, outbox / "<id>.sending");  // rename + prune
//   for (const auto& entry : feedback::list_outbox_envelopes(outbox)) ...       // oldest first

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/expected.h"

namespace tessaran::feedback {

inline constexpr std::string_view kFeedbackOutboxFolder = "feedback-outbox";
inline constexpr std::string_view kDeliveryTarget = "tessaran_desktop_lib::feedback_delivery";
inline constexpr std::size_t kOutboxKeptFiles = 10;
inline constexpr std::chrono::seconds kOutboxMaxAge{2'592'000};  // 30 days

struct OutboxEntry {
  Clock::SystemTime modified;
  std::filesystem::path path;
};

// The last component as text (invalid UTF-8 replaced); empty without one.
std::string file_name_for_log(const std::filesystem::path& path);

// Queued files (extension exactly "envelope", regular files only: a link or a
// special file is never uploaded) by last-write time, then name. Empty when the
// folder cannot be listed.
std::vector<OutboxEntry> list_outbox_envelopes(const std::filesystem::path& outbox);

// Keeps the 10 newest queued files that are at most 30 days old; deletes the rest.
void prune_feedback_outbox(const std::filesystem::path& outbox);

// Renames the staged file to the queued name (replacing one), then prunes. On a
// failed rename the staged file stays and nothing is pruned.
Expected<std::filesystem::path, std::error_code> queue_outbox_report(const std::filesystem::path& outbox,
                                                                     const std::filesystem::path& staged);

// At start: queues every "*.sending" an earlier run left, and deletes "*.tmp"
// files older than an hour (a report in the clear that nothing will use again).
void recover_feedback_outbox(const std::filesystem::path& app_data_dir);

// Reads a queued file without following links or blocking on a special file.
Expected<std::string, std::error_code> read_outbox_file(const std::filesystem::path& path);

}  // namespace tessaran::feedback
