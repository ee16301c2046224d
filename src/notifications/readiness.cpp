#include "notifications/readiness.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace tessaran::notifications {
namespace {

// A channel that holds one answer; the wait also ends when the sender is gone.
struct OneAnswerChannel {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<ReadinessAnswer> answer;
  bool sender_released = false;
};

}  // namespace

void await_readiness_answer(std::chrono::milliseconds limit, std::function<void(ReadinessWait)> done) {
  auto channel = std::make_shared<OneAnswerChannel>();
  {
    std::lock_guard lock(channel->mutex);
    channel->answer = ReadinessAnswer{true, true, true};
    channel->sender_released = true;
  }
  auto job = runtime::global().spawn_blocking([channel, limit]() -> std::optional<ReadinessAnswer> {
    std::unique_lock lock(channel->mutex);
    channel->changed.wait_for(lock, limit, [&] { return channel->answer.has_value() || channel->sender_released; });
    return channel->answer;
  });
  job.on_done([done = std::move(done)](ReadinessWait outcome) { done(std::move(outcome)); });
}

std::string notification_readiness_json(const std::optional<ReadinessAnswer>& answer) {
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
    case runtime::JoinError::Kind::Refused:
      break;
  }
  return fmt::format("the blocking job failed: {}", error.message);
}

}  // namespace tessaran::notifications
