#pragma once

// What the engine runs besides its callers: the upload dispatcher thread, the run
// task and the job tasks. Each task holds a token while it lives, so the engine
// ends only once they are gone. Every engine wait goes through one sleeper: a
// runtime timer in the program, virtual time in tests.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "base/guarded.h"
#include "base/threads.h"
#include "base/watched.h"
#include "sync/engine/watch_channel.h"

namespace tessaran::sync {

class SyncEngine;

class EngineSleeper {
 public:
  virtual ~EngineSleeper() = default;
  // Resumes the calling coroutine after `duration`; never blocks a thread.
  virtual asio::awaitable<void> sleep(std::chrono::nanoseconds duration) = 0;
};

// A timer of the runtime the coroutine runs on; `stop` wakes every sleep under way at once
// and makes later ones return at once. An idle engine wakes only when its sleeps end.
class StoppableSleeper final : public EngineSleeper {
 public:
  asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override;
  void stop();

 private:
  struct State {
    bool stopped = false;
    std::vector<std::shared_ptr<asio::steady_timer>> timers;
  };
  Guarded<State> state_;
};

// The three upload permits: taken by the dispatcher thread, given back by the job's
// wrapper task. Closing wakes a waiting taker with false.
class UploadPermits {
 public:
  explicit UploadPermits(std::size_t count) : state_(State{count, false}) {}
  bool take();
  void give_back();
  void close();
  std::size_t available() const;

 private:
  struct State {
    std::size_t available = 0;
    bool closed = false;
  };
  Watched<State> state_;
};

struct EngineTasks {
  std::atomic<bool> stopping{false};
  // The engine's waits end with it: the end stops this sleeper.
  StoppableSleeper own_sleeper;
  EngineSleeper* sleeper = &own_sleeper;
  // Tests: replaces the work of every upload job (run on the blocking pool).
  std::function<void(const WatchMessage& job)> job_hook_for_test;

  struct Dispatcher {
    std::optional<threads::NamedThread<void>> thread;
    std::shared_ptr<UploadPermits> permits;
  };
  Guarded<Dispatcher> dispatcher;

  // The count of tasks holding a token, which the end waits to fall to zero. `stopping`
  // is set under its lock, so no task enters once the end counted.
  Watched<std::size_t> running{0};

  // Held by a task from its first step to its end. A task that starts once the engine
  // is ending gets none and touches nothing of the engine.
  class Token {
   public:
    Token(Token&& other) noexcept : tasks_(std::move(other.tasks_)) {}
    Token& operator=(Token&&) = delete;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token();

   private:
    friend struct EngineTasks;
    explicit Token(std::shared_ptr<EngineTasks> tasks) : tasks_(std::move(tasks)) {}
    std::shared_ptr<EngineTasks> tasks_;
  };
  static std::optional<Token> enter(const std::shared_ptr<EngineTasks>& tasks);
};

inline constexpr std::chrono::seconds kEngineTasksEndLimit{5};

// The first half of the end, waiting for nothing: every task is told to end (the stopping
// flag, the ledger slot stopped, the sleeps cut short). The end of the run asks it as soon
// as the desktop is gone, so the tasks wind down while the rest of the run ends; the
// engine's own end asks it again.
void begin_engine_end(SyncEngine& engine);
// Asks the end, stops the dispatcher (closing the job channel) and waits (within the limit)
// for every task to end.
void end_engine_tasks(SyncEngine& engine);

}  // namespace tessaran::sync
