#pragma once

// The diagnostics report: the Feedback window's text and this run's shell log as
// one crash-report event, captured as envelope bytes instead of being sent, then
// staged in the outbox, delivered at once, or queued for the outbox thread.
//
//   auto report = feedback::build_feedback_report("It froze");   // on the blocking pool
//   auto receipt = feedback::send_log_report_now("It froze", app_data_dir);

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "framework/dispatch.h"

namespace tessaran::feedback {

inline constexpr std::string_view kSendReportFailedText = "Could not send the report";

struct FeedbackReport {
  std::string event_id;  // 36 characters, 8-4-4-4-12
  std::string bytes;     // one envelope: the event, then the shell log as an attachment
};

// Nothing when the crash client produced no envelope (no client, or dropped).
std::optional<FeedbackReport> build_feedback_report(std::string text);

enum class ReportDelivery { Delivered, Queued };

struct LogReportReceipt {
  std::string event_id;
  ReportDelivery delivery = ReportDelivery::Delivered;
};

// {"eventId":…,"delivery":"delivered"|"queued"}.
std::string receipt_json(const LogReportReceipt& receipt);

// The command's body after its argument was decoded, run on the blocking pool
// (it reads the whole log and waits on the upload); fails with "Could not send the report".
Result<LogReportReceipt> send_log_report_now(std::string diagnostics,
                                             const Result<std::filesystem::path>& app_data_dir);

// For tests: runs with the staged file's path just before it is queued.
void set_before_queue_for_test(std::function<void(const std::filesystem::path& staged)> hook);

// App command send_log_report (a task).
void send_log_report(framework::Invoke& call);

}  // namespace tessaran::feedback
