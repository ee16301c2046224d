#pragma once

// The program's time: one Clock in force (the system's unless a test installed another), so a
// test moves time instead of waiting. Timers that run by it are in base/clock_timer.h.

#include <chrono>
#include <cstdint>
#include <memory>

namespace tessaran {

// The one source of time for the program, so tests can move time instead of waiting.
class Clock {
 public:
  using SystemTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual SystemTime now_system() const = 0;
  virtual SteadyTime now_steady() const = 0;
  // Blocks the calling thread. Pool threads wait with timers instead.
  virtual void sleep_for(std::chrono::nanoseconds duration) const = 0;
};

// The real clocks.
class SystemClock final : public Clock {
 public:
  SystemTime now_system() const override;
  SteadyTime now_steady() const override;
  void sleep_for(std::chrono::nanoseconds duration) const override;
};

// The clock in force: the system clock unless a test installed another.
const Clock& clock();

// Installs `replacement` (nullptr restores the system clock). For tests only; the
// caller keeps the replacement alive until it is removed again.
void set_clock_for_test(const Clock* replacement);

// Seconds since the Unix epoch by the clock in force (negative before 1970).
std::int64_t unix_now_secs();
std::int64_t unix_now_millis();

}  // namespace tessaran
