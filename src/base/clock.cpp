#include "base/clock.h"

#include <atomic>
#include <thread>

namespace tessaran {

namespace {
// Never destroyed: a thread still running at exit (or a late log line) may ask for the
// time after statics are gone, and a destroyed clock's call is a pure virtual one.
const SystemClock& system_clock_instance() {
  static const auto* instance = new SystemClock;
  return *instance;
}
std::atomic<const Clock*> installed{nullptr};
}  // namespace

Clock::SystemTime SystemClock::now_system() const { return std::chrono::system_clock::now(); }

Clock::SteadyTime SystemClock::now_steady() const { return std::chrono::steady_clock::now(); }

void SystemClock::sleep_for(std::chrono::nanoseconds duration) const { std::this_thread::sleep_for(duration); }

const Clock& clock() {
  const Clock* current = installed.load(std::memory_order_acquire);
  return current != nullptr ? *current : system_clock_instance();
}

void set_clock_for_test(const Clock* replacement) { installed.store(replacement, std::memory_order_release); }

std::int64_t unix_now_secs() {
  using namespace std::chrono;
  return floor<seconds>(clock().now_system().time_since_epoch()).count();
}

std::int64_t unix_now_millis() {
  using namespace std::chrono;
  return floor<milliseconds>(clock().now_system().time_since_epoch()).count();
}

}  // namespace tessaran
