#pragma once

// A runtime timer by the clock in force, so code that waits between tries holds no
// thread and a test's clock still sees the wait.
//
//   runtime::after_by_clock(runtime::global(), std::chrono::seconds(2), [job] { retry(job); });
//   co_await runtime::sleep_by_clock(std::chrono::seconds(2));  // in a runtime coroutine

#include <chrono>
#include <functional>

#include <asio/awaitable.hpp>

#include "base/runtime.h"

namespace tessaran::runtime {

// With the system clock: `runtime.after(delay, fn)`. With a test's clock: that clock's
// sleep_for(delay) on the calling thread (it moves the test's time at once), then `fn`
// on a worker at once.
TimerHandle after_by_clock(Runtime& runtime, std::chrono::nanoseconds delay, std::function<void()> fn);

// The same for a coroutine: `sleep_for(delay)` on a timer of its executor with the system
// clock; with a test's clock, that clock's sleep_for(delay) on the calling thread.
asio::awaitable<void> sleep_by_clock(std::chrono::nanoseconds delay);

}  // namespace tessaran::runtime
