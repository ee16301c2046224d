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
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return available_ > 0 || closed_; });
  if (closed_) return false;
  --available_;
  return true;
}

void UploadPermits::give_back() {
  {
    std::lock_guard lock(mutex_);
    ++available_;
  }
  changed_.notify_one();
}

void UploadPermits::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::size_t UploadPermits::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::optional<EngineTasks::Token> EngineTasks::enter(const std::shared_ptr<EngineTasks>& tasks) {
  std::lock_guard lock(tasks->mutex);
  if (tasks->stopping.load()) return std::nullopt;
  ++tasks->running;
  return Token(tasks);
}

EngineTasks::Token::~Token() {
  if (!tasks_) return;
  std::lock_guard lock(tasks_->mutex);
  if (--tasks_->running == 0) tasks_->idle.notify_all();
}

void end_engine_tasks(SyncEngine& engine) {
  EngineTasks& tasks = *engine.tasks;
  {
    std::lock_guard lock(tasks.mutex);
    tasks.stopping.store(true);
  }
  engine.watch_sender.close_channel();
  std::optional<threads::NamedThread<void>> dispatcher;
  {
    std::lock_guard lock(tasks.dispatcher_mutex);
    if (tasks.permits) tasks.permits->close();
    dispatcher = std::move(tasks.dispatcher);
  }
  if (dispatcher && dispatcher->joinable()) (void)dispatcher->join();
  // The engine may outlive the run (its services hold the application), so its watchers
  // end here, not with it; a pass still under way starts none after this.
  close_folder_watchers(engine.watchers);
  // Bounded: a task whose runtime already shut down never runs again, and must not hold
  // the exit for ever.
  std::unique_lock lock(tasks.mutex);
  if (!tasks.idle.wait_for(lock, kEngineTasksEndLimit, [&] { return tasks.running == 0; })) {
    log::warn(kSyncLogTarget, "sync: {} engine task(s) did not end in time; leaving them", tasks.running);
  }
}

}  // namespace tessaran::sync
