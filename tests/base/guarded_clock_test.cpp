/*
 * Tests a value guarded by a mutex and the replaceable clock. An exception that escapes while the
 * lock is held poisons the value, and later locks then come back empty instead of showing
 * half-changed data. A FakeClock takes over the global clock for as long as it lives, so its scope
 * decides which clock the code sees.
 */
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/clock_timer.h"
#include "base/guarded.h"
#include "base/runtime.h"
#include "fake_clock.h"

namespace tessaran {
namespace {

TEST(Guarded, ExceptionWhileHeldPoisonsEveryLaterLock) {
  Guarded<int> value(1);
  try {
    auto guard = value.lock();
    ASSERT_TRUE(guard);
    **guard = 2;
    throw std::runtime_error("fault while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.is_poisoned());
  EXPECT_FALSE(value.lock().has_value());
  EXPECT_FALSE(value.lock().has_value()) << "a failed lock must release the mutex again";
}

// The guard here is both taken and released while an exception is already in flight. Poisoning
// must therefore depend on an exception that began after the lock was taken, not on whether one is
// active at release.
TEST(Guarded, LockTakenDuringUnwindingIsNotPoisonedByThatUnwinding) {
  Guarded<int> value(0);
  struct LocksInDestructor {
    Guarded<int>* value;
    ~LocksInDestructor() {
      auto guard = value->lock();
      if (guard) **guard = 7;
    }
  };
  try {
    LocksInDestructor locker{&value};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.is_poisoned());
  EXPECT_EQ(**value.lock(), 7);
}

TEST(Guarded, ConcurrentIncrementsAreSerialised) {
  Guarded<int> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // The temporary guard lives until the end of the full expression, so the increment happens
      // under the lock. Eight threads of 1000 rounds give 8000.
      for (int i = 0; i < 1000; ++i) ++**counter.lock();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(**counter.lock(), 8000);
}

TEST(Guarded, WithLockGivesTheAnswerOrNothingOncePoisoned) {
  Guarded<std::vector<int>> numbers;
  EXPECT_TRUE(numbers.with_lock([](std::vector<int>& held) { held.push_back(4); }));
  const auto& read_only = numbers;
  EXPECT_EQ(read_only.with_lock([](const std::vector<int>& held) { return held.size(); }), 1u);
  EXPECT_THROW(
      numbers.with_lock([](std::vector<int>& held) -> int { throw std::runtime_error(std::to_string(held[0])); }),
      std::runtime_error);
  EXPECT_TRUE(numbers.is_poisoned());
  EXPECT_FALSE(numbers.with_lock([](std::vector<int>&) {}));
  // Once poisoned, the callback's result is replaced by nullopt, and the const form follows the
  // same rule.
  EXPECT_EQ(read_only.with_lock([](const std::vector<int>& held) { return held.size(); }), std::nullopt);
}

TEST(Guarded, TestHookPoisons) {
  Guarded<int> value;
  value.poison_for_test();
  EXPECT_FALSE(value.lock().has_value());
}

TEST(Clock, FakeClockDrivesUnixTimeAndSleepsInstantly) {
  {
    testing::FakeClock fake(Clock::SystemTime(std::chrono::seconds(1000)));
    EXPECT_EQ(unix_now_secs(), 1000);
    const auto before = clock().now_steady();
    clock().sleep_for(std::chrono::hours(2));
    EXPECT_EQ(unix_now_secs(), 1000 + 7200);
    // Sleeping moves the steady and the system time by the same two hours.
    EXPECT_EQ(clock().now_steady() - before, std::chrono::hours(2));
    fake.set_system(Clock::SystemTime(std::chrono::milliseconds(-1500)));
    // -1500 ms is -1.5 s; plain integer division would give -1.
    EXPECT_EQ(unix_now_secs(), -2) << "seconds before the epoch round down";
    EXPECT_EQ(unix_now_millis(), -1500);
  }
  EXPECT_GT(unix_now_secs(), 1'700'000'000) << "the system clock is back once the fake is gone";
}

asio::awaitable<void> nap(std::chrono::nanoseconds delay) { co_await runtime::sleep_by_clock(delay); }

TEST(Clock, SleepByClockWaitsOnATimerOrMovesTheTestClock) {
  // The system clock: a timer of the runtime, which ends.
  EXPECT_TRUE(runtime::global().block_on(nap(std::chrono::milliseconds(5))));
  // A test's clock: its own sleep, which moves it.
  testing::FakeClock fake;
  const auto before = clock().now_steady();
  EXPECT_TRUE(runtime::global().block_on(nap(std::chrono::hours(2))));
  EXPECT_EQ(clock().now_steady() - before, std::chrono::hours(2));
}

}  // namespace
}  // namespace tessaran
