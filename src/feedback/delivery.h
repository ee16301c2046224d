#pragma once

// Delivering queued reports: the "feedback-outbox" thread and one upload to the
// crash-reporting service's envelope endpoint.
//
//   feedback::start_feedback_outbox_thread(app_data_dir, 30);  // returns at once
//   auto status = feedback::deliver_feedback_envelope(bytes);   // std::nullopt: no answer

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "crash/crash.h"

namespace tessaran::feedback {

inline constexpr std::string_view kFeedbackClientName = "tessaran-desktop/1.5.0";
inline constexpr std::uint64_t kOutboxPassPauseSecs = 300;
inline constexpr int kOutboxPassesPerRun = 6;
inline constexpr std::uint64_t kStartupFirstDelaySecs = 30;
inline constexpr std::uint64_t kQueuedFirstDelaySecs = 60;
inline constexpr std::uint64_t kOnlineFirstDelaySecs = 0;

enum class DeliveryOutcome {
  Delivered,   // 2xx
  RetryLater,  // no answer, 408, 429, 5xx and above
  Rejected,    // any other status: refused for good
};
// One classifier for the outbox pass and the report command.
DeliveryOutcome classify_delivery_status(std::optional<std::uint16_t> status);

// "Some(404)" or "None", as the log lines write a status.
std::string status_for_log(std::optional<std::uint16_t> status);

// The envelope endpoint of `dsn`, without the scheme's default port.
std::string feedback_envelope_url(const crash::Dsn& dsn);
// "Sentry sentry_key=…, sentry_version=7, sentry_timestamp=…, sentry_client=tessaran-desktop/1.5.0".
std::string feedback_auth_value(const crash::Dsn& dsn, double unix_seconds);

// Posts the bytes unchanged to the bound crash client's endpoint (30 s in all). The
// status of any answer; nothing without a client, or when no answer came.
std::optional<std::uint16_t> deliver_feedback_envelope(std::string bytes);

// One pass over `outbox`: prune, then upload oldest first, stopping at the first
// transient failure. Gives the files left (unreadable and untried ones included).
std::uint64_t run_outbox_pass(const std::filesystem::path& outbox);

// Asks for delivery; starts the thread unless one runs (which then sees the request).
void start_feedback_outbox_thread(std::filesystem::path base, std::uint64_t first_delay_secs);

// For tests: whether an outbox thread exists, and a spawn that fails.
bool feedback_outbox_thread_running();
void fail_outbox_thread_spawn_for_test(bool fail);

}  // namespace tessaran::feedback
