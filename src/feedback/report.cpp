/*
 * Turns the user's text and the shell log into one envelope and gets it delivered or queued. The
 * command moves its work to the blocking pool, where the envelope is built, staged on disk,
 * uploaded and then settled by the delivery status. Staging comes before the upload so that a run
 * ending in between leaves a ".sending" file for the outbox recovery to pick up. Building goes
 * through the crash client's capture switch and captured-envelope slot, which are shared by the
 * process, so they are emptied and reset around each capture.
 */
#include "feedback/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/json_file.h"
#include "base/log/log.h"
#include "base/log/report_scope.h"
#include "base/log/shell_log_location.h"
#include "base/runtime.h"
#include "base/system_call.h"
#include "base/threads.h"
#include "crash/crash.h"
#include "feedback/delivery.h"
#include "feedback/outbox.h"
#include "framework/app.h"

namespace tessaran::feedback {
namespace {

namespace stdfs = std::filesystem;

// Borrows the outbox reader, so a log that is a link or a special file is refused. Without a log
// folder or a readable file the result is empty text, and the report is still built with an empty
// attachment.
std::string read_shell_log() {
  const auto folder = log::shell_log_folder();
  if (!folder) return {};
  auto bytes = read_outbox_file(*folder / log::kShellLogFileName);
  return bytes ? std::move(*bytes) : std::string();
}

// The hook lives in a function-local static, so it is constructed on first use. It is empty unless
// a test sets it.
std::function<void(const stdfs::path&)>& before_queue() {
  static std::function<void(const stdfs::path&)> hook;
  return hook;
}

// Writes the whole envelope to "<id>.tmp" (0600, synced), then renames it to "<id>.sending".
Expected<stdfs::path, std::error_code> stage_report(const stdfs::path& outbox, const FeedbackReport& report) {
  // Recovery queues whatever is named ".sending", so that name may appear only once the whole
  // envelope is written; a half-written file keeps the ".tmp" name. The chmod runs on each call
  // and so also narrows a folder that already existed.
  std::error_code error;
  stdfs::create_directories(outbox, error);
  if (error) return tl::unexpected(error);
  // The outbox holds report texts and logs: only the user may look in.
  ::chmod(outbox.c_str(), 0700);
  const stdfs::path staged = outbox / (report.event_id + ".sending");
  const stdfs::path temp = outbox / (report.event_id + ".tmp");
  if (auto written = json_file::write_new_file(temp, report.bytes)) return tl::unexpected(written);
  // When this rename fails the ".tmp" stays behind, and recovery deletes it at a later start once
  // it is over an hour old.
  if (auto renamed = sys::checked(::rename(temp.c_str(), staged.c_str())); !renamed) {
    return propagate(renamed);
  }
  return staged;
}

}  // namespace

// Drops any envelope left in the slot, switches capturing on, sends the event through the hub and
// then takes what was captured. The log is read before capturing starts, which keeps the time with
// the switch on short.
std::optional<FeedbackReport> build_feedback_report(std::string text) {
  std::string shell_log = read_shell_log();
  (void)crash::take_captured_envelope();
  crash::set_envelope_capture_enabled(true);
  bool failed = false;
  try {
    // The log is attached to the scope of a fork, not to the process hub itself.
    auto hub = report::process_hub().fork();
    hub->configure_scope([&](report::Scope& scope) {
      scope.attachments.push_back({.bytes = std::move(shell_log),
                                   .filename = std::string(log::kShellLogFileName),
                                   .content_type = "text/plain",
                                   .attachment_type = "event.attachment"});
    });
    report::ReportEvent event;
    event.level = ReportLevel::Info;
    event.message = "User feedback\n\n" + text;
    event.verbatim_message = true;
    // A refused capture is thrown into the handler below, so it ends like an exception: logged,
    // with no report.
    if (auto captured = hub->capture_event(std::move(event)); !captured) throw std::runtime_error(captured.error());
  } catch (...) {
    log::error(log::kRootTarget, "sentry capture panicked ({}); the report was dropped", "user feedback");
    failed = true;
  }
  // Reached on failure too, because the handler swallows the exception. The slot is emptied in
  // both cases, so a failed attempt leaves no envelope for the next report.
  crash::set_envelope_capture_enabled(false);
  auto envelope = crash::take_captured_envelope();
  if (!envelope || failed) return std::nullopt;
  return FeedbackReport{std::move(envelope->event_id), std::move(envelope->bytes)};
}

// ordered_json keeps the insertion order; the plain type would sort "delivery" before "eventId".
std::string receipt_json(const LogReportReceipt& receipt) {
  nlohmann::ordered_json out = {{"eventId", receipt.event_id},
                                {"delivery", receipt.delivery == ReportDelivery::Delivered ? "delivered" : "queued"}};
  return out.dump();
}

// Without an app data folder, or when staging fails, the upload is still tried; what is lost is
// the fallback, so a status that asks for a later retry then fails the call.
Result<LogReportReceipt> send_log_report_now(std::string diagnostics, const Result<stdfs::path>& app_data_dir) {
  std::optional<FeedbackReport> built;
  try {
    built = build_feedback_report(std::move(diagnostics));
  } catch (...) {
    built.reset();
  }
  if (!built) return fail(std::string(kSendReportFailedText));
  FeedbackReport report = std::move(*built);

  std::optional<stdfs::path> outbox;
  std::optional<stdfs::path> staged;
  if (app_data_dir) {
    outbox = *app_data_dir / kFeedbackOutboxFolder;
    auto stage = stage_report(*outbox, report);
    if (stage) {
      staged = *stage;
    } else {
      log::warn(log::kRootTarget, "feedback-outbox: could not stage: {}", stage.error().message());
    }
  }

  const auto status = deliver_feedback_envelope(report.bytes);
  log::info(log::kRootTarget, "feedback: posted event={} status={}", report.event_id, status_for_log(status));

  switch (classify_delivery_status(status)) {
    // Both outcomes are final. The staged file must go, or the next start would recover it and
    // upload the report again.
    case DeliveryOutcome::Delivered:
    case DeliveryOutcome::Rejected: {
      if (staged) {
        std::error_code ignored;
        stdfs::remove(*staged, ignored);
      }
      if (classify_delivery_status(status) == DeliveryOutcome::Rejected) {
        return fail(std::string(kSendReportFailedText));
      }
      return LogReportReceipt{report.event_id, ReportDelivery::Delivered};
    }
    case DeliveryOutcome::RetryLater:
      break;
  }
  // From here on the report can survive only through its staged file. That file exists only when
  // the app data folder was resolved, which is why both optionals may be dereferenced below.
  if (!staged) return fail(std::string(kSendReportFailedText));
  if (before_queue()) before_queue()(*staged);
  auto queued = queue_outbox_report(*outbox, *staged);
  if (!queued) {
    log::warn(log::kRootTarget, "feedback-outbox: could not queue: {}", queued.error().message());
    return fail(std::string(kSendReportFailedText));
  }
  // Started after the rename, so the report already has its queued name when the thread looks for
  // it.
  start_feedback_outbox_thread(*app_data_dir, kQueuedFirstDelaySecs);
  return LogReportReceipt{report.event_id, ReportDelivery::Queued};
}

void set_before_queue_for_test(std::function<void(const stdfs::path&)> hook) { before_queue() = std::move(hook); }

void send_log_report(framework::Invoke& call) {
  // A missing or mistyped argument is rejected here, before any work is handed to the pool.
  auto diagnostics = call.arg<std::string>("diagnostics");
  if (!diagnostics) return call.reject(diagnostics.error());
  // Building reads the whole log and the upload may take 30 s: all of it on the
  // blocking pool, never on a runtime worker.
  runtime::global().spawn_blocking(
      [app = call.app(), responder = call.responder(), text = std::move(*diagnostics)]() mutable {
        auto receipt = send_log_report_now(std::move(text), app.platform().system().app_data_dir(app.identifier()));
        if (!receipt) return responder.reject(receipt.error());
        // The receipt is parsed back from its text, so the page gets exactly the shape that
        // receipt_json defines.
        responder.resolve(json_depth::parse_bounded<framework::Json>(receipt_json(*receipt)));
      });
}

}  // namespace tessaran::feedback
