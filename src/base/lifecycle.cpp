/*
 * Keeps the run's process-wide values. The start instant and run id are function-local statics,
 * which C++ initialises once even when threads race for the first read. The phase and the two
 * timestamps are atomics, and a phase becomes text only when its name is asked for.
 */
#include "base/lifecycle.h"

#include <array>
#include <atomic>

#include <uuid/uuid.h>

namespace tessaran {
namespace {

// Indexed by AppPhase number, so the order must follow the enum. A missing entry would compile and
// leave an empty name at the end.
constexpr std::array<std::string_view, kAppPhaseCount> kPhaseNames = {
    "starting",
    "register-webview-capabilities",
    "load-download-settings",
    "create-main-window",
    "setup-native-shell",
    "start-sync-engine",
    "register-deep-links",
    "read-launch-arguments",
    "show-main-window",
    "setup-finished",
    "window-event:close-requested",
    "window-event:focused",
    "window-event:resized",
    "sync-menu-update",
    "native-menu-popup",
    "exiting",
};

std::atomic<std::uint8_t> g_phase{0};
static_assert(std::atomic<std::uint8_t>::is_always_lock_free, "the phase must be readable from a signal handler");

}  // namespace

Clock::SteadyTime process_start_instant() {
  // The real monotonic clock: a test clock installed later must not move the start.
  static const Clock::SteadyTime instant = std::chrono::steady_clock::now();
  return instant;
}

const std::string& run_id() {
  // Never destroyed: reports from detached threads may still read it while the process exits.
  static const std::string& id = *new std::string([] {
    uuid_t bytes;
    uuid_generate_random(bytes);
    // 36 characters and the closing NUL.
    char text[37];
    uuid_unparse_lower(bytes, text);
    return std::string(text);
  }());
  return id;
}

std::string_view app_phase_name(std::uint8_t number) noexcept {
  // 15 is the last valid number; 16 would read past the table.
  if (number >= kAppPhaseCount) return "unknown";
  return kPhaseNames[number];
}

std::atomic<std::int64_t>& main_thread_beat() {
  static std::atomic<std::int64_t> beat{0};
  return beat;
}

std::atomic<std::int64_t>& last_resume_unix_secs() {
  static std::atomic<std::int64_t> resumed{0};
  return resumed;
}

std::int64_t raise_to_at_least(std::atomic<std::int64_t>& value, std::int64_t candidate) noexcept {
  std::int64_t seen = value.load();
  // A failed exchange reloads `seen`, so the comparison is made afresh. If the value is 100, the
  // candidate 120 and another thread stores 130 first, the loop ends without storing and returns
  // 130.
  while (seen < candidate && !value.compare_exchange_weak(seen, candidate)) {
  }
  return seen;
}

std::string_view app_phase_name(AppPhase phase) noexcept { return app_phase_name(static_cast<std::uint8_t>(phase)); }

AppPhase current_app_phase() noexcept { return static_cast<AppPhase>(g_phase.load(std::memory_order_relaxed)); }

// Relaxed order publishes nothing else: a reader that sees the new phase may not yet see other
// writes made before it.
void set_app_phase(AppPhase phase) noexcept {
  g_phase.store(static_cast<std::uint8_t>(phase), std::memory_order_relaxed);
}

// kept_ is read before the body stores the new phase, so nested scopes unwind to the outer phase.
ScopedAppPhase::ScopedAppPhase(AppPhase phase) noexcept : kept_(current_app_phase()) { set_app_phase(phase); }

ScopedAppPhase::~ScopedAppPhase() { set_app_phase(kept_); }

}  // namespace tessaran
