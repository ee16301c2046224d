/*
 * Uploads queued feedback envelopes from the outbox folder on one background thread. A start call
 * sets a request flag and spawns the thread if none runs; the thread waits, then makes passes
 * until nothing is left, its passes are used up or the run ends. In a pass, readable envelopes are
 * posted one by one to the crash client's endpoint: delivered and rejected files are deleted,
 * while a retryable outcome ends the pass with the file in place. The request flag and the running
 * flag tie callers to the thread, and the order in which they are written keeps a request from
 * being lost.
 */
#include "feedback/delivery.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "base/background_threads.h"
#include "base/clock.h"
#include "base/http/client.h"
#include "base/log/log.h"
#include "base/utf8.h"
#include "crash/crash.h"
#include "feedback/outbox.h"

namespace tessaran::feedback {
namespace {

constexpr std::chrono::seconds kUploadTimeout{30};
constexpr std::size_t kLoggedBodyChars = 200;
// Only 200 characters are logged; more of the answer is never needed.
constexpr std::size_t kKeptBodyBytes = 64 * 1024;

std::atomic<bool> g_pass_requested{false};
std::atomic<bool> g_thread_running{false};
std::atomic<bool> g_fail_spawn{false};

void run_feedback_outbox(const std::filesystem::path& base, std::uint64_t first_delay_secs) {
  const std::filesystem::path outbox = base / kFeedbackOutboxFolder;
  std::uint64_t delay = first_delay_secs;
  for (;;) {
    // The end of the run cuts a wait short; what is left waits in the outbox for the next run.
    if (!threads::background_sleep_for(std::chrono::seconds(delay))) {
      g_thread_running.store(false);
      return;
    }
    // Cleared before the first pass, not after the last: a report queued during the passes sets it
    // again and is noticed below.
    g_pass_requested.store(false);
    // With 6 passes and 300 s between them, the pauses of one round add up to at most 1500 s.
    for (int pass = 0; pass < kOutboxPassesPerRun; ++pass) {
      if (pass != 0 && !threads::background_sleep_for(std::chrono::seconds(kOutboxPassPauseSecs))) break;
      if (run_outbox_pass(outbox) == 0) break;
    }
    // The running flag drops before the request flag is read. A caller who found the thread still
    // running has already set the request, which is seen here; one who comes later finds the flag
    // down and spawns a thread. The compare-exchange lets just one of the two go on.
    g_thread_running.store(false);
    bool expected = false;
    if (g_pass_requested.load() && g_thread_running.compare_exchange_strong(expected, true)) {
      delay = 0;
      continue;
    }
    return;
  }
}

}  // namespace

// No status, which also covers a missing crash client, counts as transient. 429 and 503 are
// retried, while 302 and 404 fall through to Rejected, on which the outbox pass deletes the file.
DeliveryOutcome classify_delivery_status(std::optional<std::uint16_t> status) {
  if (!status) return DeliveryOutcome::RetryLater;
  if (*status >= 200 && *status <= 299) return DeliveryOutcome::Delivered;
  if (*status == 408 || *status == 429 || *status >= 500) return DeliveryOutcome::RetryLater;
  return DeliveryOutcome::Rejected;
}

std::string status_for_log(std::optional<std::uint16_t> status) {
  return status ? fmt::format("Some({})", *status) : std::string("None");
}

// For https, port 443 is left out and 8443 gives ":8443"; other schemes are measured against 80.
// The prefix follows the host directly, so one that is not empty has to bring its own leading
// slash.
std::string feedback_envelope_url(const crash::Dsn& dsn) {
  std::string url = dsn.scheme + "://" + dsn.host;
  const std::uint16_t default_port = dsn.scheme == "https" ? 443 : 80;
  if (dsn.port && *dsn.port != default_port) url += fmt::format(":{}", *dsn.port);
  url += dsn.path_prefix + "/api/" + dsn.project_id + "/envelope/";
  return url;
}

std::string feedback_auth_value(const crash::Dsn& dsn, double unix_seconds) {
  // The DSN parser refuses a secret key, so there is never a sentry_secret to send.
  return fmt::format("Sentry sentry_key={}, sentry_version=7, sentry_timestamp={:.3f}, sentry_client={}",
                     dsn.public_key, unix_seconds, kFeedbackClientName);
}

std::optional<std::uint16_t> deliver_feedback_envelope(std::string bytes) {
  auto client = crash::current_crash_client();
  if (!client) return std::nullopt;
  const crash::Dsn dsn = client->dsn();

  http::ClientConfig config;
  config.total_timeout = kUploadTimeout;
  // The proxies the crash reports use (from HTTP_PROXY and friends), so a report
  // leaves by the same road.
  config.proxy = client->crash_options().proxy;
  auto http_client = http::Client::build(config);
  if (!http_client) return std::nullopt;

  const auto now = clock().now_system().time_since_epoch();
  const double seconds = std::chrono::duration<double>(now).count();
  http::Request request;
  request.method = "POST";
  request.url = feedback_envelope_url(dsn);
  request.headers.add("X-Sentry-Auth", feedback_auth_value(dsn, seconds));
  request.body = std::move(bytes);

  // Filled by on_head, so the status survives a body that breaks off later.
  std::optional<std::uint16_t> status;
  std::string body;
  auto answer = http_client->stream(
      request, {
                   .on_head =
                       [&](const http::ResponseHead& head) {
                         status = static_cast<std::uint16_t>(head.status);
                         return true;
                       },
                   .on_data =
                       [&](std::string_view piece) {
                         // Bytes past the cap are dropped while the stream reads on: with 65,000
                         // bytes kept, a piece of 1,000 adds 536.
                         if (body.size() < kKeptBodyBytes) {
                           body.append(piece.substr(0, std::min(piece.size(), kKeptBodyBytes - body.size())));
                         }
                         return true;
                       },
               });
  if (!status) {
    log::info(kDeliveryTarget, "feedback-outbox: post failed: {}",
              answer ? std::string("no answer") : answer.error().text());
    return std::nullopt;
  }
  // An answer whose body failed still counts; its text is then empty.
  if (!answer) body.clear();
  // The cap can cut a character in two and the answer need not be UTF-8, so the text is repaired
  // before it is logged.
  const std::string text = utf8::to_valid_lossy(body);
  log::info(kDeliveryTarget, "feedback-outbox: response status={} body={}", *status,
            log_excerpt(text, kLoggedBodyChars));
  return status;
}

std::uint64_t run_outbox_pass(const std::filesystem::path& outbox) {
  prune_feedback_outbox(outbox);
  const auto files = list_outbox_envelopes(outbox);
  std::uint64_t remaining = files.size();
  for (const auto& file : files) {
    auto bytes = read_outbox_file(file.path);
    // An unreadable file does not hold up those behind it, but stays in the count.
    if (!bytes) continue;
    const auto status = deliver_feedback_envelope(std::move(*bytes));
    const std::string name = file_name_for_log(file.path);
    const DeliveryOutcome outcome = classify_delivery_status(status);
    // The break leaves this file and the later ones counted: of three files, one delivered and a
    // 503 on the second give 2.
    if (outcome == DeliveryOutcome::RetryLater) {
      log::info(kDeliveryTarget, "feedback-outbox: retry later {} status={}", name, status_for_log(status));
      break;
    }
    if (outcome == DeliveryOutcome::Delivered) {
      log::info(kDeliveryTarget, "feedback-outbox: delivered {}", name);
    } else {
      log::warn(kDeliveryTarget, "feedback-outbox: rejected {} status={}", name, status_for_log(status));
    }
    std::error_code ignored;
    std::filesystem::remove(file.path, ignored);
    --remaining;
  }
  return remaining;
}

void start_feedback_outbox_thread(std::filesystem::path base, std::uint64_t first_delay_secs) {
  g_pass_requested.store(true);
  // The exchange tests and claims in one step, so two callers cannot both spawn. A caller that
  // finds a thread leaves just its request; its folder and delay go unused.
  if (g_thread_running.exchange(true)) return;
  if (g_fail_spawn.load()) {
    g_thread_running.store(false);
    return;
  }
  auto thread = threads::spawn_background(
      "feedback-outbox", [base = std::move(base), first_delay_secs] { run_feedback_outbox(base, first_delay_secs); });
  // Without this, a failed spawn would leave the flag up and block later starts.
  if (!thread) g_thread_running.store(false);
}

bool feedback_outbox_thread_running() { return g_thread_running.load(); }

void fail_outbox_thread_spawn_for_test(bool fail) { g_fail_spawn.store(fail); }

}  // namespace tessaran::feedback
