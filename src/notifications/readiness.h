#pragma once

// Whether system notifications can be shown. The probe consults no system setting:
// its answer is fixed, handed over a one-answer channel and awaited on the blocking pool.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/runtime.h"

namespace tessaran::notifications {

struct ReadinessAnswer {
  bool authorized = false;
  bool alert_enabled = false;
  bool determined = false;
  bool operator==(const ReadinessAnswer&) const = default;
};

// The answer, or nothing when the wait failed (limit passed, no answer sent).
using ReadinessWait = runtime::JoinResult<std::optional<ReadinessAnswer>>;

// Runs the probe and the wait (at most `limit`) on the blocking pool; `done` gets the outcome.
void await_readiness_answer(std::chrono::milliseconds limit, std::function<void(ReadinessWait)> done);

// {"authorized":..,"alertEnabled":..,"determined":..,"readable":false}; all false without an answer.
std::string notification_readiness_json(const std::optional<ReadinessAnswer>& answer);

// The text of a blocking job that gave no value.
std::string failed_job_text(const runtime::JoinError& error);

}  // namespace tessaran::notifications
