/*
 * Chooses between a real timer and an immediate step of a replacement clock, by testing whether
 * the clock in force is a SystemClock.
 */
#include "base/clock_timer.h"

#include "base/clock.h"

namespace tessaran::runtime {

TimerHandle after_by_clock(Runtime& runtime, std::chrono::nanoseconds delay, std::function<void()> fn) {
  const Clock& now = clock();
  if (dynamic_cast<const SystemClock*>(&now) != nullptr) {
    return runtime.after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay), std::move(fn));
  }
  now.sleep_for(delay);
  // The clock has already moved by `delay`, so a zero timer remains; `fn` still goes through the
  // runtime.
  return runtime.after(std::chrono::steady_clock::duration::zero(), std::move(fn));
}

asio::awaitable<void> sleep_by_clock(std::chrono::nanoseconds delay) {
  const Clock& now = clock();
  if (dynamic_cast<const SystemClock*>(&now) != nullptr) {
    co_await sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
    co_return;
  }
  now.sleep_for(delay);
}

}  // namespace tessaran::runtime
