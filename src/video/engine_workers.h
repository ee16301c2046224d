#pragma once

// The jobs of an engine that reach it by reference, counted so that the engine's end can
// stop them and wait for them before its fields go.
//
//   auto token = engine.workers.token();   // captured by the job
//   ...
//   engine.workers.wait_idle(limit);       // in the engine's destructor, after stopping them

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/watched.h"

namespace tessaran::video {

class EngineWorkers {
 public:
  // Held by a job for as long as it may reach the engine; copies share the one count.
  std::shared_ptr<void> token() {
    count_.change([](std::size_t& count) { ++count; });
    return std::shared_ptr<void>(nullptr, [this](void*) { count_.change([](std::size_t& count) { --count; }); });
  }
  // Gives whether every job let go within `limit`.
  bool wait_idle(std::chrono::milliseconds limit) {
    return count_.wait_for(limit, [](std::size_t count) { return count == 0; });
  }

 private:
  Watched<std::size_t> count_{0};
};

// How long an engine's end waits for its stopped jobs (a download's read at most).
inline constexpr std::chrono::seconds kEngineWorkersEndLimit{10};

}  // namespace tessaran::video
