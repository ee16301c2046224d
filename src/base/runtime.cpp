#include "base/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/system_error.hpp>

namespace tessaran::runtime {

namespace {
thread_local Runtime* current_runtime = nullptr;
thread_local bool on_worker = false;
}  // namespace

namespace detail {

JoinError panic_error(std::string what) { return JoinError{JoinError::Kind::Panicked, std::move(what)}; }

JoinError cancelled_error() { return JoinError{JoinError::Kind::Cancelled, "the task was cancelled"}; }

JoinError refused_error() { return JoinError{JoinError::Kind::Refused, "the runtime has shut down"}; }

JoinError error_from_current_exception() {
  try {
    throw;
  } catch (const asio::system_error& error) {
    if (error.code() == asio::error::operation_aborted) return cancelled_error();
  } catch (...) {
  }
  std::string what = threads::describe_current_exception();
  threads::report_panic(what);
  return panic_error(std::move(what));
}

}  // namespace detail

// Threads that grow on demand up to a cap; an idle one ends after the keep-alive.
class BlockingPool {
 public:
  BlockingPool(Runtime* owner, std::string name, std::size_t max_threads, std::chrono::milliseconds keep_alive)
      : owner_(owner),
        name_(std::move(name)),
        max_threads_(max_threads == 0 ? 1 : max_threads),
        keep_alive_(keep_alive) {
    register_for_fork(this);
  }

  ~BlockingPool() {
    shutdown();
    unregister_for_fork(this);
  }

  // A forked child (a death test, say) has none of the pool's threads. Without this it
  // would inherit counts of idle threads and a condition variable with waiters that never
  // wake, and its first post would hang in the notify.
  void lock_for_fork() { mutex_.lock(); }
  void unlock_after_fork() { mutex_.unlock(); }
  void reset_in_child() {
    new (&wake_) std::condition_variable();
    // The parent's threads do not exist here: their handles are neither joined nor detached.
    new std::vector<threads::NamedThread<void>>(std::move(threads_));
    threads_.clear();
    live_ = 0;
    idle_ = 0;
    mutex_.unlock();
  }

  void post(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) {
      lock.unlock();
      return;  // `job` is dropped here, which completes its handle with ShutDown
    }
    queue_.push_back(std::move(job));
    // An idle thread counts as idle until it wakes, so jobs posted back to back
    // must not all be left to the same one: a thread starts while jobs outnumber them.
    if (queue_.size() <= idle_ || live_ >= max_threads_) {
      lock.unlock();
      wake_.notify_one();
      return;
    }
    ++live_;
    const std::size_t number = ++started_;
    lock.unlock();
    auto thread = threads::spawn_named_thread(name_ + "-blocking-" + std::to_string(number), [this] { run(); });
    std::lock_guard<std::mutex> relock(mutex_);
    if (!thread) {
      // The job stays queued for a thread that exists; with none at all it waits for
      // the next post to try again.
      --live_;
      return;
    }
    threads_.push_back(std::move(*thread));
  }

  void shutdown() {
    std::deque<std::function<void()>> dropped;
    std::vector<threads::NamedThread<void>> to_join;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      dropped.swap(queue_);
      to_join.swap(threads_);
    }
    wake_.notify_all();
    dropped.clear();
    for (auto& thread : to_join) (void)thread.join();  // the body never panics: run() catches
  }

 private:
  void run() {
    current_runtime = owner_;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      if (queue_.empty()) {
        if (stopping_) break;
        ++idle_;
        const bool woke = wake_.wait_for(lock, keep_alive_, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (!woke) break;  // idle for the keep-alive: this thread ends
        continue;
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();  // jobs catch what escapes them
      job = nullptr;
      lock.lock();
    }
    --live_;
    // A thread that ended by idling stays in threads_ and is joined at shutdown,
    // which returns at once for a thread that has ended.
  }

  // Never destroyed: a pool owned by a static runtime unregisters during exit, after
  // statics made later than that runtime's holder are already gone.
  static std::mutex& fork_registry_mutex() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::vector<BlockingPool*>& fork_registry() {
    static auto* pools = new std::vector<BlockingPool*>;
    return *pools;
  }
  static void register_for_fork(BlockingPool* pool) {
    static std::once_flag once;
    std::call_once(once, [] {
      ::pthread_atfork(
          [] {
            fork_registry_mutex().lock();
            for (auto* p : fork_registry()) p->lock_for_fork();
          },
          [] {
            for (auto* p : fork_registry()) p->unlock_after_fork();
            fork_registry_mutex().unlock();
          },
          [] {
            for (auto* p : fork_registry()) p->reset_in_child();
            fork_registry_mutex().unlock();
          });
    });
    std::lock_guard<std::mutex> lock(fork_registry_mutex());
    fork_registry().push_back(pool);
  }
  static void unregister_for_fork(BlockingPool* pool) {
    std::lock_guard<std::mutex> lock(fork_registry_mutex());
    std::erase(fork_registry(), pool);
  }

  Runtime* owner_;
  std::string name_;
  std::size_t max_threads_;
  std::chrono::milliseconds keep_alive_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<threads::NamedThread<void>> threads_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  std::size_t started_ = 0;
  bool stopping_ = false;
};

struct Runtime::Workers {
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<threads::NamedThread<void>> threads;
};

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)), io_(std::make_shared<asio::io_context>()), workers_(std::make_unique<Workers>()) {
  blocking_ =
      std::make_unique<BlockingPool>(this, options_.name, options_.max_blocking_threads, options_.blocking_keep_alive);
}

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  std::unique_ptr<Runtime> runtime(new Runtime(std::move(options)));
  if (auto started = runtime->start(); !started) return fail(std::move(started.error()));
  return runtime;
}

Result<void> Runtime::start() {
  std::size_t count = options_.worker_threads;
  if (count == 0) count = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  workers_->guard.emplace(io_->get_executor());
  for (std::size_t i = 0; i < count; ++i) {
    auto thread = threads::spawn_named_thread(options_.name + "-worker-" + std::to_string(i + 1), [this] {
      current_runtime = this;
      on_worker = true;
      // Handlers catch what escapes tasks; this loop only ends when the context stops.
      while (true) {
        try {
          io_->run();
          break;
        } catch (...) {
          threads::report_panic(threads::describe_current_exception());
        }
      }
    });
    if (!thread) {
      shutdown();
      return fail(std::move(thread.error()));
    }
    workers_->threads.push_back(std::move(*thread));
  }
  return {};
}

Runtime::~Runtime() { shutdown(); }

Runtime* Runtime::current() { return current_runtime; }

bool Runtime::in_worker_thread() const { return on_worker && current_runtime == this; }

void Runtime::post_blocking(std::function<void()> job) {
  if (stopped_.load()) return;  // dropping `job` completes its handle with ShutDown
  blocking_->post(std::move(job));
}

TimerHandle Runtime::after(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  if (stopped_.load()) return TimerHandle();
  auto strand = asio::make_strand(*io_);
  auto timer = std::make_shared<asio::steady_timer>(strand, delay);
  timer->async_wait([timer, fn = std::move(fn)](const std::error_code& error) {
    if (error) return;  // cancelled
    try {
      fn();
    } catch (...) {
      threads::report_panic(threads::describe_current_exception());
    }
  });
  std::weak_ptr<asio::steady_timer> weak = timer;
  // The handle holds neither the timer nor its strand: both must not outlive the context.
  return TimerHandle([weak, context = std::weak_ptr<asio::io_context>(io_)] {
    if (auto alive = context.lock()) {
      if (auto live = weak.lock()) {
        asio::dispatch(live->get_executor(), [weak] {
          if (auto still = weak.lock()) still->cancel();
        });
      }
    }
  });
}

void Runtime::shutdown() {
  if (stopped_.exchange(true)) return;
  blocking_->shutdown();
  workers_->guard.reset();
  io_->stop();
  for (auto& thread : workers_->threads) (void)thread.join();
  workers_->threads.clear();
  // Destroying the context destroys the handlers that never ran, which completes
  // their handles with ShutDown.
  io_.reset();
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {
std::mutex global_mutex;
std::unique_ptr<Runtime> global_runtime;
bool global_shut_down = false;
}  // namespace

Runtime& global() {
  std::lock_guard<std::mutex> lock(global_mutex);
  if (!global_runtime) {
    if (global_shut_down) {
      std::fputs("fatal: the async runtime was used after it shut down\n", stderr);
      std::abort();
    }
    auto created = Runtime::create();
    if (!created) {
      std::fprintf(stderr, "fatal: could not start the async runtime: %s\n", created.error().c_str());
      std::abort();
    }
    global_runtime = std::move(*created);
  }
  return *global_runtime;
}

void shutdown_global() {
  std::unique_ptr<Runtime> runtime;
  {
    std::lock_guard<std::mutex> lock(global_mutex);
    global_shut_down = true;
    runtime = std::move(global_runtime);
  }
  runtime.reset();
}

}  // namespace tessaran::runtime
