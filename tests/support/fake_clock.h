#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "base/clock.h"

namespace tessaran::testing {

// A clock that moves only when told. sleep_for advances it at once, so code that
// sleeps runs instantly and deterministically. Installs itself while alive.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SystemTime start = SystemTime(std::chrono::seconds(1'700'000'000)));
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  SystemTime now_system() const override;
  SteadyTime now_steady() const override;
  void sleep_for(std::chrono::nanoseconds duration) const override;

  void advance(std::chrono::nanoseconds duration);
  void set_system(SystemTime time);
  // Runs after every sleep_for (not advance), on the sleeping thread: lets a test move the
  // wall clock during a sleep, as a suspended machine does. Empty: none.
  void set_sleep_hook(std::function<void(std::chrono::nanoseconds slept)> hook);

 private:
  mutable std::mutex mutex_;
  mutable SystemTime system_;
  mutable SteadyTime steady_;
  std::function<void(std::chrono::nanoseconds)> sleep_hook_;
};

}  // namespace tessaran::testing
