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
  MutexLock lock(mutex_);
  while (available_ == 0 && !closed_) changed_.wait(mutex_);
  if (closed_) return false;
  --available_;
  return true;
}

void UploadPermits::give_back() {
  {
    MutexLock lock(mutex_);
    ++available_;
  }
  changed_.notify_one();
}

void UploadPermits::close() {
  {
    MutexLock lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::size_t UploadPermits::available() const {
  MutexLock lock(mutex_);
  return available_;
}

std::optional<EngineTasks::Token> EngineTasks::enter(const std::shared_ptr<EngineTasks>& tasks) {
  MutexLock lock(tasks->mutex);
  if (tasks->stopping.load()) return std::nullopt;
  ++tasks->running;
  return Token(tasks);
}

EngineTasks::Token::~Token() {
  if (!tasks_) return;
  MutexLock lock(tasks_->mutex);
  if (--tasks_->running == 0) tasks_->idle.notify_all();
}

void end_engine_tasks(SyncEngine& engine) {
  EngineTasks& tasks = *engine.tasks;
  {
    MutexLock lock(tasks.mutex);
    tasks.stopping.store(true);
  }
  engine.watch_sender.close_channel();
  std::optional<threads::NamedThread<void>> dispatcher;
  (void)tasks.dispatcher.with_lock([&](EngineTasks::Dispatcher& held) {
    if (held.permits) held.permits->close();
    dispatcher = std::move(held.thread);
  });
  if (dispatcher && dispatcher->joinable()) (void)dispatcher->join();
  // The engine may outlive the run (its services hold the application), so its watchers
  // end here, not with it; a pass still under way starts none after this.
  close_folder_watchers(engine.watchers);
  // Bounded: a task whose runtime already shut down never runs again, and must not hold
  // the exit for ever.
  const auto give_up_at = std::chrono::steady_clock::now() + kEngineTasksEndLimit;
  MutexLock lock(tasks.mutex);
  while (tasks.running != 0) {
    if (!tasks.idle.wait_until(tasks.mutex, give_up_at) && tasks.running != 0) {
      log::warn(kSyncLogTarget, "sync: {} engine task(s) did not end in time; leaving them", tasks.running);
      break;
    }
  }
}

}  // namespace tessaran::sync
