#include "sync/engine/engine_tasks.h"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log/log.h"
#include "base/runtime.h"
#include "sync/engine/engine.h"

namespace tessaran::sync {

asio::awaitable<void> StoppableSleeper::sleep(std::chrono::nanoseconds duration) {
  auto timer = std::make_shared<asio::steady_timer>(
      co_await asio::this_coro::executor, std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration));
  const bool waiting = state_
                           .with_lock([&](State& state) {
                             if (state.stopped) return false;
                             state.timers.push_back(timer);
                             return true;
                           })
                           .value_or(false);
  if (!waiting) co_return;
  // A cancel by `stop` ends the wait early; that is no error here.
  asio::error_code ended;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ended));
  (void)state_.with_lock([&](State& state) { std::erase(state.timers, timer); });
}

void StoppableSleeper::stop() {
  std::vector<std::shared_ptr<asio::steady_timer>> timers;
  (void)state_.with_lock([&](State& state) {
    state.stopped = true;
    timers = state.timers;
  });
  // A timer is touched only on its own executor; the posted cancel keeps it alive.
  for (auto& timer : timers) {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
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

void begin_engine_end(SyncEngine& engine) {
  EngineTasks& tasks = *engine.tasks;
  // Set first: the engine's requests see it in their progress checks and are cut short.
  tasks.running.change([&](std::size_t&) { tasks.stopping.store(true); });
  // A ledger statement under way (the start-up count of a big ledger) ends now, and
  // none starts after: each task holding the ledger lets it go at once.
  engine.ledger_slot.stop();
  tasks.own_sleeper.stop();
}

void end_engine_tasks(SyncEngine& engine) {
  EngineTasks& tasks = *engine.tasks;
  begin_engine_end(engine);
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
  // Every wait of a task now ends: the ledger and the requests are stopped, the permits
  // and the channel closed, the watchers gone, and the sleeps cut short. A task still
  // running touches the engine, so the end waits for it past the limit too (a warning at
  // the limit, then the wait goes on), unless the end runs on a thread of the runtime: the
  // last holder of the application may be one of the tasks, which would wait for itself.
  const auto none_left = [](std::size_t running) { return running == 0; };
  if (tasks.running.wait_for(kEngineTasksEndLimit, none_left)) return;
  const std::size_t left = tasks.running.read([](std::size_t running) { return running; });
  if (runtime::Runtime::current() != nullptr) {
    log::warn(kSyncLogTarget, "sync: {} engine task(s) did not end in time; leaving them (the end runs on a task)",
              left);
    return;
  }
  log::warn(kSyncLogTarget, "sync: {} engine task(s) did not end in time; still waiting for them", left);
  tasks.running.wait_then(none_left, [](std::size_t&) {});
  log::info(kSyncLogTarget, "sync: the engine's last tasks ended");
}

}  // namespace tessaran::sync
