#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "base/runtime.h"

namespace tessaran::runtime {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Runtime> make_runtime(std::size_t workers = 2, std::size_t blocking = 4) {
  RuntimeOptions options;
  options.worker_threads = workers;
  options.max_blocking_threads = blocking;
  options.name = "test";
  auto runtime = Runtime::create(options);
  EXPECT_TRUE(runtime) << runtime.error();
  return std::move(*runtime);
}

class PanicCount {
 public:
  PanicCount() {
    threads::set_panic_hook([this](std::string_view thread, std::string_view what) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(std::string(thread) + ": " + std::string(what));
    });
  }
  ~PanicCount() { threads::set_panic_hook(nullptr); }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST(Runtime, AForkedChildStillRunsBlockingJobs) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own allocators (GCC 12) are not fork-safe while other threads run:
  // the child can hang inside them before our code runs. CI runs this case in the world
  // build, which has no sanitizer (scripts/test).
  GTEST_SKIP() << "fork with live threads is not safe under this sanitizer";
#endif
  auto rt = make_runtime(2, 4);
  // Concurrent jobs leave several idle threads waiting on the pool, signalled before.
  for (int round = 0; round < 3; ++round) {
    std::vector<JoinHandle<int>> jobs;
    for (int i = 0; i < 4; ++i) jobs.push_back(rt->spawn_blocking([i] { return i; }));
    for (auto& job : jobs) ASSERT_TRUE(job.wait());
  }
  EXPECT_EXIT(
      {
        ::alarm(30);  // a hang ends the child instead of the test
        auto answer = rt->spawn_blocking([] { return 7; }).wait();
        std::_Exit(answer && *answer == 7 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Runtime, SpawnRunsOnNamedWorkersAndBlockingOnItsOwnPool) {
  auto rt = make_runtime();
  auto on_worker = rt->spawn([&] { return threads::current_thread_name() + (rt->in_worker_thread() ? "+" : "-"); });
  auto on_blocking =
      rt->spawn_blocking([&] { return threads::current_thread_name() + (rt->in_worker_thread() ? "+" : "-"); });
  EXPECT_EQ(on_worker.wait().value().rfind("test-worker-", 0), 0u);
  EXPECT_EQ(on_worker.is_finished(), true);
  const std::string blocking = on_blocking.wait().value();
  EXPECT_EQ(blocking.rfind("test-blocking-", 0), 0u);
  EXPECT_EQ(blocking.back(), '-');
}

TEST(Runtime, CoroutinesAwaitBlockingWorkAndTimers) {
  auto rt = make_runtime();
  Runtime* runtime = rt.get();
  auto task = [runtime]() -> asio::awaitable<int> {
    co_await sleep_for(5ms);
    auto blocking = co_await runtime->spawn_blocking([] { return 40; }).join();
    co_return blocking.value() + 2;
  };
  EXPECT_EQ(rt->block_on(task()).value(), 42);
}

TEST(Runtime, PanicsAreReportedAndEndOnlyTheTask) {
  PanicCount panics;
  auto rt = make_runtime(1);
  auto bad = rt->spawn([]() -> int { throw std::runtime_error("boom"); });
  auto bad_coroutine = rt->spawn([]() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    throw std::logic_error("coroutine boom");
  }());
  auto bad_blocking = rt->spawn_blocking([] { throw std::runtime_error("blocking boom"); });
  auto good = rt->spawn([] { return 1; });
  EXPECT_EQ(bad.wait().error().kind, JoinError::Kind::Panicked);
  EXPECT_EQ(bad.wait().error().kind, JoinError::Kind::Refused) << "the value is taken once";
  EXPECT_EQ(bad_coroutine.wait().error().message, "coroutine boom");
  EXPECT_EQ(bad_blocking.wait().error().message, "blocking boom");
  EXPECT_EQ(good.wait().value(), 1);
  const auto list = panics.seen();
  const std::set<std::string> seen(list.begin(), list.end());
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen.count("test-worker-1: boom"));
}

TEST(Runtime, AbortCancelsASleepingCoroutine) {
  auto rt = make_runtime();
  auto waiting = rt->spawn([]() -> asio::awaitable<int> {
    co_await sleep_for(1h);
    co_return 1;
  }());
  std::promise<void> started;
  auto probe = rt->after(1ms, [&] { started.set_value(); });
  started.get_future().wait();
  waiting.abort();
  EXPECT_EQ(waiting.wait().error().kind, JoinError::Kind::Cancelled);
}

TEST(Runtime, TimersFireOnceAndCancelledOnesNever) {
  auto rt = make_runtime();
  std::atomic<int> fired{0};
  std::promise<void> done;
  auto cancelled = rt->after(50ms, [&] { fired += 100; });
  cancelled.cancel();
  auto timer = rt->after(1ms, [&] {
    fired += 1;
    done.set_value();
  });
  done.get_future().wait();
  rt->shutdown();
  EXPECT_EQ(fired.load(), 1);
}

TEST(Runtime, BlockingPoolGrowsToItsCapAndNoFurther) {
  auto rt = make_runtime(1, 3);
  std::mutex mutex;
  std::set<std::string> names;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::vector<JoinHandle<void>> jobs;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (int i = 0; i < 8; ++i) {
    jobs.push_back(rt->spawn_blocking([&, gate] {
      int now = ++running;
      int previous = peak.load();
      while (now > previous && !peak.compare_exchange_weak(previous, now)) {
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        names.insert(threads::current_thread_name());
      }
      gate.wait();
      --running;
    }));
  }
  release.set_value();
  for (auto& job : jobs) EXPECT_TRUE(job.wait());
  EXPECT_LE(peak.load(), 3);
  EXPECT_LE(names.size(), 3u);
}

TEST(Runtime, ShutdownJoinsThreadsAndFailsPendingAndLaterWork) {
  auto rt = make_runtime(1, 1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> started;
  auto occupying = rt->spawn_blocking([gate, &started] {
    started.set_value();
    gate.wait();
    return 5;
  });
  auto queued = rt->spawn_blocking([] { return 6; });
  auto sleeping = rt->spawn([]() -> asio::awaitable<void> { co_await sleep_for(1h); }());
  started.get_future().wait();
  // The pool's one thread is held, so the queued job can only end by being dropped.
  std::thread stopper([&] { rt->shutdown(); });
  EXPECT_EQ(queued.wait().error().kind, JoinError::Kind::ShutDown);
  release.set_value();
  stopper.join();
  EXPECT_EQ(occupying.wait().value(), 5) << "a running blocking job is waited for";
  EXPECT_EQ(sleeping.wait().error().kind, JoinError::Kind::ShutDown);
  EXPECT_EQ(rt->spawn([] { return 1; }).wait().error().kind, JoinError::Kind::Refused);
  EXPECT_EQ(rt->spawn_blocking([] { return 1; }).wait().error().kind, JoinError::Kind::ShutDown);
}

TEST(Runtime, BlockOnIsRefusedOnAWorker) {
  auto rt = make_runtime(1);
  Runtime* runtime = rt.get();
  auto nested = rt->spawn([runtime] {
    auto inner = []() -> asio::awaitable<int> { co_return 1; };
    return runtime->block_on(inner()).error().kind;
  });
  EXPECT_EQ(nested.wait().value(), JoinError::Kind::Refused);
}

TEST(Runtime, OnDoneRunsOnceWithTheValue) {
  auto rt = make_runtime();
  std::promise<int> got;
  rt->spawn([] { return 9; }).on_done([&](JoinResult<int> value) { got.set_value(value.value()); });
  EXPECT_EQ(got.get_future().get(), 9);
}

}  // namespace
}  // namespace tessaran::runtime
