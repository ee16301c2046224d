#include "sync/engine/engine_tasks.h"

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
  static RuntimeSleeper sleeper;
  return sleeper;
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

EngineTasks::Token::Token(EngineTasks& tasks) : tasks_(&tasks) {
  std::lock_guard lock(tasks.mutex);
  ++tasks.running;
}

EngineTasks::Token::~Token() {
  if (tasks_ == nullptr) return;
  std::lock_guard lock(tasks_->mutex);
  if (--tasks_->running == 0) tasks_->idle.notify_all();
}

void end_engine_tasks(SyncEngine& engine) {
  EngineTasks& tasks = *engine.tasks;
  tasks.stopping.store(true);
  engine.watch_sender.close_channel();
  std::optional<threads::NamedThread<void>> dispatcher;
  {
    std::lock_guard lock(tasks.dispatcher_mutex);
    if (tasks.permits) tasks.permits->close();
    dispatcher = std::move(tasks.dispatcher);
  }
  if (dispatcher && dispatcher->joinable()) (void)dispatcher->join();
  std::unique_lock lock(tasks.mutex);
  tasks.idle.wait(lock, [&] { return tasks.running == 0; });
}

}  // namespace tessaran::sync
