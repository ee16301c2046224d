#pragma once

// The async runtime: an Asio io_context run by a few worker threads, a blocking
// pool that grows up to a cap for file work, pickers and child processes, and
// timers, so a task waits without holding a thread.
//
//   runtime::Runtime& rt = runtime::global();
//   auto job = rt.spawn([]() -> asio::awaitable<int> {
//     co_await runtime::sleep_for(std::chrono::seconds(1));
//     co_return 42;
//   }());
//   auto bytes = rt.spawn_blocking([] { return read_whole_file(path); });
//   bytes.on_done([](JoinResult<Result<std::string>> r) { ... });
//
// An exception escaping a task is a panic: it goes to the panic hook
// (base/threads.h), ends only that task, and its handle yields JoinError::Panicked.
// A task dropped unrun because the runtime shut down yields JoinError::ShutDown.
// Never hold a mutex across a co_await.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <tl/expected.hpp>

#include "base/expected.h"
#include "base/result.h"
#include "base/threads.h"

namespace tessaran::runtime {

// Why a task gave no value.
struct JoinError {
  enum class Kind {
    Panicked,   // an exception escaped the task; `message` says what
    Cancelled,  // abort() was called, or the coroutine was cancelled while waiting
    ShutDown,   // the runtime shut down before the task ran to its end
    Refused,    // block_on from a worker thread, or spawn on a stopped runtime
  };
  Kind kind;
  std::string message;
};

template <class T>
using JoinResult = Expected<T, JoinError>;

namespace detail {

// What a task hands back, shared by the task and its JoinHandle.
template <class T>
class TaskState {
 public:
  using Value = JoinResult<T>;

  // First completion wins; later ones are ignored.
  void complete(Value value) {
    std::function<void(Value)> continuation;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (done_) return;
      done_ = true;
      if (continuation_) {
        continuation = std::move(continuation_);
      } else {
        value_.emplace(std::move(value));
      }
    }
    done_cv_.notify_all();
    if (continuation) continuation(std::move(value));
  }

  bool is_finished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }

  Value wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_cv_.wait(lock, [&] { return done_; });
    return take_locked();
  }

  // Runs `continuation` with the value once there is one: at once on this thread if
  // the task is done, otherwise on the thread that completes it.
  void on_done(std::function<void(Value)> continuation) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!done_) {
      continuation_ = std::move(continuation);
      return;
    }
    Value value = take_locked();
    lock.unlock();
    continuation(std::move(value));
  }

  // Cancellation: a flag checked before the task starts, plus an optional hook that
  // cancels a coroutine in flight.
  void request_abort() {
    aborted_.store(true, std::memory_order_release);
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = abort_hook_;
    }
    if (hook) hook();
  }
  bool abort_requested() const { return aborted_.load(std::memory_order_acquire); }
  void set_abort_hook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    abort_hook_ = std::move(hook);
  }

 private:
  Value take_locked() {
    if (!value_) return tl::unexpected(JoinError{JoinError::Kind::Refused, "the task's value was already taken"});
    Value value = std::move(*value_);
    value_.reset();
    return value;
  }

  mutable std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::optional<Value> value_;
  std::function<void(Value)> continuation_;
  std::function<void()> abort_hook_;
  std::atomic<bool> aborted_{false};
};

// Completes the state with ShutDown if it is destroyed before it was used, so a task
// dropped unrun by a stopping io_context or pool never leaves its waiter hanging.
template <class T>
class Completer {
 public:
  explicit Completer(std::shared_ptr<TaskState<T>> state) : state_(std::move(state)) {}
  Completer(Completer&&) noexcept = default;
  Completer& operator=(Completer&&) noexcept = default;
  Completer(const Completer&) = delete;
  Completer& operator=(const Completer&) = delete;
  ~Completer() {
    if (state_) state_->complete(tl::unexpected(JoinError{JoinError::Kind::ShutDown, "the runtime shut down"}));
  }
  void complete(JoinResult<T> value) {
    if (auto state = std::move(state_)) state->complete(std::move(value));
  }
  TaskState<T>& state() const { return *state_; }

 private:
  std::shared_ptr<TaskState<T>> state_;
};

JoinError panic_error(std::string what);
JoinError cancelled_error();
JoinError refused_error();  // spawn on a runtime that shut down
// Classifies the exception being handled: a cancelled Asio wait is a cancellation,
// anything else a panic (reported through the hook).
JoinError error_from_current_exception();

// Runs `fn`, turning what escapes it into a JoinError.
template <class T, class F>
JoinResult<T> run_catching(F& fn) {
  try {
    if constexpr (std::is_void_v<T>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (...) {
    return tl::unexpected(error_from_current_exception());
  }
}

}  // namespace detail

// The handle of a spawned task. Dropping it detaches the task, which runs on. The
// value can be taken once: by wait(), join(), async_wait() or on_done().
template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool is_finished() const { return state_->is_finished(); }

  // Blocks the calling thread until the task ends. Not for worker threads.
  JoinResult<T> wait() { return state_->wait(); }

  // Callback style: runs on the thread that finishes the task (or at once).
  void on_done(std::function<void(JoinResult<T>)> continuation) { state_->on_done(std::move(continuation)); }

  // Awaitable from a coroutine on any executor; resumes on that executor.
  asio::awaitable<JoinResult<T>> join() {
    auto executor = co_await asio::this_coro::executor;
    co_return co_await async_wait(executor, asio::use_awaitable);
  }

  template <class Executor, class Token>
  auto async_wait(Executor executor, Token&& token) {
    return asio::async_initiate<Token, void(JoinResult<T>)>(
        [state = state_, executor](auto handler) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          state->on_done([shared, executor](JoinResult<T> value) {
            asio::post(executor, [shared, value = std::move(value)]() mutable { (*shared)(std::move(value)); });
          });
        },
        token);
  }

  // Cancels the task: one not started yet never runs; a coroutine is cancelled at
  // its next wait. A plain function already running runs to its end.
  void abort() { state_->request_abort(); }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// A timer started by Runtime::after; cancel() stops it if it has not fired yet.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  void cancel() {
    if (cancel_) cancel_();
  }

 private:
  std::function<void()> cancel_;
};

struct RuntimeOptions {
  // Worker threads of the io_context; 0 picks the number of cores (at least 2).
  std::size_t worker_threads = 0;
  // The blocking pool starts threads on demand up to this many; idle ones end
  // after `blocking_keep_alive`.
  std::size_t max_blocking_threads = 64;
  std::chrono::milliseconds blocking_keep_alive{10'000};
  // Thread names: "<name>-worker-<n>", "<name>-blocking-<n>".
  std::string name = "async";
};

class BlockingPool;

class Runtime {
 public:
  // Starts the worker threads. Fails when a thread cannot be created.
  static Result<std::unique_ptr<Runtime>> create(RuntimeOptions options = {});
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The context and its executor, for timers and sockets; not after shutdown().
  asio::io_context& io_context() { return *io_; }
  asio::any_io_executor executor() { return io_->get_executor(); }

  // The runtime whose worker or blocking thread is calling, or nullptr.
  static Runtime* current();
  // True on one of this runtime's worker threads.
  bool in_worker_thread() const;

  // Runs `fn` on a worker thread. A worker runs one handler at a time: do not block
  // in `fn`; file work and child processes go to spawn_blocking.
  template <class F>
  auto spawn(F&& fn) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
    using T = std::invoke_result_t<std::decay_t<F>&>;
    auto state = std::make_shared<detail::TaskState<T>>();
    if (stopped_.load()) {
      state->complete(tl::unexpected(detail::refused_error()));
      return JoinHandle<T>(std::move(state));
    }
    asio::post(*io_, [completer = detail::Completer<T>(state), fn = std::forward<F>(fn)]() mutable {
      if (completer.state().abort_requested()) return completer.complete(tl::unexpected(detail::cancelled_error()));
      completer.complete(detail::run_catching<T>(fn));
    });
    return JoinHandle<T>(std::move(state));
  }

  // Runs a coroutine on the workers (on a strand of its own, so abort() is safe).
  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> task) {
    auto state = std::make_shared<detail::TaskState<T>>();
    if (stopped_.load()) {
      state->complete(tl::unexpected(detail::refused_error()));
      return JoinHandle<T>(std::move(state));
    }
    // Only the coroutine's own handler owns the strand: a strand must not outlive
    // its context, and a handle may outlive the runtime.
    auto strand = std::make_shared<asio::strand<asio::io_context::executor_type>>(asio::make_strand(*io_));
    auto signal = std::make_shared<asio::cancellation_signal>();
    state->set_abort_hook(
        [weak_strand = std::weak_ptr(strand), signal, context = std::weak_ptr<asio::io_context>(io_)] {
          if (auto alive = context.lock()) {
            if (auto live = weak_strand.lock()) {
              asio::dispatch(*live, [signal] { signal->emit(asio::cancellation_type::terminal); });
            }
          }
        });
    asio::co_spawn(*strand, drive<T>(std::move(task), detail::Completer<T>(state)),
                   asio::bind_cancellation_slot(signal->slot(), [signal, strand](std::exception_ptr) {}));
    return JoinHandle<T>(std::move(state));
  }

  // Runs `fn` on the blocking pool (file work, pickers, child processes).
  template <class F>
  auto spawn_blocking(F&& fn) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
    using T = std::invoke_result_t<std::decay_t<F>&>;
    auto state = std::make_shared<detail::TaskState<T>>();
    auto job = std::make_shared<std::pair<detail::Completer<T>, std::decay_t<F>>>(detail::Completer<T>(state),
                                                                                  std::forward<F>(fn));
    post_blocking([job]() mutable {
      auto& [completer, body] = *job;
      if (completer.state().abort_requested()) return completer.complete(tl::unexpected(detail::cancelled_error()));
      completer.complete(detail::run_catching<T>(body));
    });
    return JoinHandle<T>(std::move(state));
  }

  // Runs `fn` on a worker after `delay`, unless cancelled first. A panic in `fn` is
  // reported and ends only that call.
  TimerHandle after(std::chrono::steady_clock::duration delay, std::function<void()> fn);

  // Runs the coroutine and waits for it. Refused on a worker thread, where waiting
  // could take the last worker the coroutine needs.
  template <class T>
  JoinResult<T> block_on(asio::awaitable<T> task) {
    if (in_worker_thread()) {
      return tl::unexpected(JoinError{JoinError::Kind::Refused, "block_on called from a runtime worker thread"});
    }
    return spawn(std::move(task)).wait();
  }

  // Stops the workers and the blocking pool and joins every thread. Handlers that
  // have not run are dropped (their handles give ShutDown); a blocking job that is
  // running is waited for; later spawns are refused. Idempotent; never call it from
  // the runtime's own threads.
  void shutdown();

 private:
  // Runs the task and hands its end to the completer; the frame owns the completer,
  // so a frame destroyed unrun at shutdown still completes the handle.
  template <class T>
  static asio::awaitable<void> drive(asio::awaitable<T> task, detail::Completer<T> completer) {
    if (completer.state().abort_requested()) {
      completer.complete(tl::unexpected(detail::cancelled_error()));
      co_return;
    }
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        completer.complete({});
      } else {
        completer.complete(co_await std::move(task));
      }
    } catch (...) {
      completer.complete(tl::unexpected(detail::error_from_current_exception()));
    }
  }

  explicit Runtime(RuntimeOptions options);
  Result<void> start();
  // Queues a job for the blocking pool; after shutdown the job is dropped at once.
  void post_blocking(std::function<void()> job);

  struct Workers;
  RuntimeOptions options_;
  std::shared_ptr<asio::io_context> io_;  // null after shutdown
  std::unique_ptr<Workers> workers_;
  std::unique_ptr<BlockingPool> blocking_;
  std::atomic<bool> stopped_{false};
};

// Waits `duration` on a timer of the calling coroutine's executor. A cancelled wait
// ends the coroutine (its handle gives Cancelled).
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// The process-wide runtime, started on first use with default options. A runtime
// that cannot start is fatal: the program cannot work without it.
Runtime& global();
// Shuts the process-wide runtime down (at exit); global() after this starts none.
void shutdown_global();

}  // namespace tessaran::runtime
