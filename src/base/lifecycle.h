#pragma once

// Process-wide values of the run: the start instant, the run id and the phase
// the main thread is in.
//
//   auto started = tessaran::process_start_instant();          // fixed by the first read
//   tessaran::set_app_phase(tessaran::AppPhase::CreateMainWindow);  // main thread only
//   {
//     tessaran::ScopedAppPhase popup(tessaran::AppPhase::NativeMenuPopup);
//     ... // reports made meanwhile say "native-menu-popup"
//   }
//   std::string_view now = tessaran::app_phase_name(tessaran::current_app_phase());

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace tessaran {

// The program's start on the monotonic clock, fixed by the first read (run_app
// reads it first thing). Later reads, from any thread, give the same instant.
Clock::SteadyTime process_start_instant();

// A random version-4 UUID, lower-case with hyphens (36 characters), made on the
// first read and the same for every later read of this process.
const std::string& run_id();

// The main thread's heartbeat: seconds since 1970 (`unix_now_secs`) when it last
// ran its beat; 0 until setup seeds it. The hang watchdog keeps it current; any
// thread may read it.
std::atomic<std::int64_t>& main_thread_beat();
// Seconds since 1970 of the latest detected system resume; 0 until one. Only ever
// raised (raise_to_at_least), so an older writer never lowers it.
std::atomic<std::int64_t>& last_resume_unix_secs();
// Raises `value` to `candidate` when it is larger (signed); gives the value before.
std::int64_t raise_to_at_least(std::atomic<std::int64_t>& value, std::int64_t candidate) noexcept;

// What the main thread is doing. The numbers are stored as one byte.
enum class AppPhase : std::uint8_t {
  Starting = 0,
  RegisterWebviewCapabilities = 1,
  LoadDownloadSettings = 2,
  CreateMainWindow = 3,
  SetupNativeShell = 4,
  StartSyncEngine = 5,
  RegisterDeepLinks = 6,
  ReadLaunchArguments = 7,
  ShowMainWindow = 8,
  SetupFinished = 9,
  WindowEventCloseRequested = 10,
  WindowEventFocused = 11,
  WindowEventResized = 12,
  SyncMenuUpdate = 13,
  NativeMenuPopup = 14,
  Exiting = 15,
};

inline constexpr std::uint8_t kAppPhaseCount = 16;

// The phase's name as logs and reports show it. Numbers out of range give
// "unknown", which no stored phase can be.
std::string_view app_phase_name(AppPhase phase) noexcept;
std::string_view app_phase_name(std::uint8_t number) noexcept;

// Relaxed one-byte load and store: only the main thread writes, any thread reads.
// Both are async-signal-safe.
AppPhase current_app_phase() noexcept;
void set_app_phase(AppPhase phase) noexcept;

// A temporary phase: stores `phase` now and puts back the phase it found when
// it goes out of scope.
class [[nodiscard]] ScopedAppPhase {
 public:
  explicit ScopedAppPhase(AppPhase phase) noexcept;
  ~ScopedAppPhase();
  ScopedAppPhase(const ScopedAppPhase&) = delete;
  ScopedAppPhase& operator=(const ScopedAppPhase&) = delete;

 private:
  AppPhase kept_;
};

}  // namespace tessaran
