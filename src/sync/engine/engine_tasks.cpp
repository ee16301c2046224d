#include "sync/engine/engine_tasks.h"

#include "base/log/log.h"
#include "base/runtime.h"
#include "sync/engine/engine.h"

namespace tessaran::sync {

namespace {

class RuntimeSleeper final : public EngineSleeper {
 public:
  asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
    co_await runtime::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration));
  }
};

}  // namespace

EngineSleeper& runtime_sleeper() {
  // Never destroyed: a task may still wait on it while the process exits.
  static auto* sleeper = new RuntimeSleeper();
  return *sleeper;
}

bool UploadPermits::take() {
  // The dispatcher's own wait for its next permit; closing ends it.
  return state_.wait_then([](const State& state) { return state.available > 0 || state.closed; },
                          [](State& state) {
                            if (state.closed) return false;
                            --state.available;
                            return true;
                          });
}

void UploadPermits::give_back() {
  state_.change([](State& state) { ++state.available; });
}

void UploadPermits::close() {
  state_.change([](State& state) { state.closed = true; });
}

std::size_t UploadPermits::available() const {
  return state_.read([](const State& state) { return state.available; });
}

std::optional<EngineTasks::Token> EngineTasks::enter(const std::shared_ptr<EngineTasks>& tasks) {
  const bool entered = tasks->running.change([&](std::size_t& count) {
    if (tasks->stopping.load()) return false;
    ++count;
    return true;
  });
  if (!entered) return std::nullopt;
  return Token(tasks);
}

EngineTasks::Token::~Token() {
  if (!tasks_) return;
  tasks_->running.change([](std::size_t& count) { --count; });
}

void end_engine_tasks(SyncEngine& engine) {
  EngineTasks& tasks = *engine.tasks;
  tasks.running.change([&](std::size_t&) { tasks.stopping.store(true); });
  engine.watch_sender.close_channel();
  std::optional<threads::NamedThread<void>> dispatcher;
  (void)tasks.dispatcher.with_lock([&](EngineTasks::Dispatcher& held) {
    if (held.permits) held.permits->close();
    dispatcher = std::move(held.thread);
  });
  if (dispatcher && dispatcher->joinable()) (void)dispatcher->join();
  // The watchers end here, with the tasks that feed on them; a pass still under way starts
  // none after this.
  close_folder_watchers(engine.watchers);
  // Bounded: a task whose runtime already shut down never runs again, and must not hold
  // the exit for ever.
  if (!tasks.running.wait_for(kEngineTasksEndLimit, [](std::size_t running) { return running == 0; })) {
    log::warn(kSyncLogTarget, "sync: {} engine task(s) did not end in time; leaving them",
              tasks.running.read([](std::size_t running) { return running; }));
  }
}

}  // namespace tessaran::sync
