/*
 * Delivers a fixed readiness answer through a channel and a blocking job, and puts the outcome
 * into words or JSON. The callback tells apart a job that ended without an answer and a job that
 * failed to run to its end.
 */
#include "notifications/readiness.h"

#include <fmt/format.h>

#include "base/reply.h"

namespace tessaran::notifications {

void await_readiness_answer(std::chrono::milliseconds limit, std::function<void(ReadinessWait)> done) {
  auto [sender, receiver] = reply::channel<ReadinessAnswer>();
  // Sent before the job is spawned, so the answer is already in the channel when the wait begins.
  sender.send(ReadinessAnswer{true, true, true});
  auto job = runtime::global().spawn_blocking([receiver = receiver, limit]() -> std::optional<ReadinessAnswer> {
    auto answer = receiver.wait_for(limit);
    if (!answer) return std::nullopt;
    return *answer;
  });
  job.on_done([done = std::move(done)](ReadinessWait outcome) { done(std::move(outcome)); });
}

std::string notification_readiness_json(const std::optional<ReadinessAnswer>& answer) {
  // A missing answer is shown as a default one, which makes its three flags false.
  const ReadinessAnswer shown = answer.value_or(ReadinessAnswer{});
  auto flag = [](bool value) { return value ? "true" : "false"; };
  return fmt::format(R"({{"authorized":{},"alertEnabled":{},"determined":{},"readable":false}})",
                     flag(shown.authorized), flag(shown.alert_enabled), flag(shown.determined));
}

std::string failed_job_text(const runtime::JoinError& error) {
  switch (error.kind) {
    case runtime::JoinError::Kind::Panicked:
      return fmt::format("the blocking job panicked: {}", error.message);
    case runtime::JoinError::Kind::Cancelled:
    case runtime::JoinError::Kind::ShutDown:
      return fmt::format("the blocking job was cancelled: {}", error.message);
    // A refused job shares the general text after the switch.
    case runtime::JoinError::Kind::Refused:
      break;
  }
  return fmt::format("the blocking job failed: {}", error.message);
}

}  // namespace tessaran::notifications
