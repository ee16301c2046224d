#pragma once

#include <chrono>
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

 private:
  mutable std::mutex mutex_;
  mutable SystemTime system_;
  mutable SteadyTime steady_;
};

}  // namespace tessaran::testing
