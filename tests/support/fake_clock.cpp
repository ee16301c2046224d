/*
 * Holds a wall time and a steady time under one mutex and is the installed clock from construction
 * to destruction.
 */
#include "fake_clock.h"

namespace tessaran::testing {

// Steady time starts at one hour, so subtracting up to that much stays at or above zero.
FakeClock::FakeClock(SystemTime start) : system_(start), steady_(SteadyTime(std::chrono::hours(1))) {
  set_clock_for_test(this);
}

FakeClock::~FakeClock() { set_clock_for_test(nullptr); }

Clock::SystemTime FakeClock::now_system() const {
  std::lock_guard lock(mutex_);
  return system_;
}

Clock::SteadyTime FakeClock::now_steady() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

void FakeClock::sleep_for(std::chrono::nanoseconds duration) const {
  std::function<void(std::chrono::nanoseconds)> hook;
  {
    std::lock_guard lock(mutex_);
    system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    steady_ += duration;
    hook = sleep_hook_;
  }
  // Called without the lock: a hook may call advance() or set_system(), which take the same
  // non-recursive mutex.
  if (hook) hook(duration);
}

void FakeClock::advance(std::chrono::nanoseconds duration) {
  std::lock_guard lock(mutex_);
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
  steady_ += duration;
}

void FakeClock::set_sleep_hook(std::function<void(std::chrono::nanoseconds)> hook) {
  std::lock_guard lock(mutex_);
  sleep_hook_ = std::move(hook);
}

void FakeClock::set_system(SystemTime time) {
  std::lock_guard lock(mutex_);
  system_ = time;
}

}  // namespace tessaran::testing
