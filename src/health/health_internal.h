#pragma once

// Shared by the health sources; not for other folders.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "health/health.h"

namespace tessaran::health {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kDesktopOverlayLabel = "desktop-overlay";
inline constexpr std::string_view kTabTerminatedEvent = "tessaran://tab-webview-terminated";

// Whole seconds from `then` to `now`, 0 when `now` is not later.
std::uint64_t whole_seconds(Clock::SteadyTime now, Clock::SteadyTime then);
std::chrono::nanoseconds elapsed(Clock::SteadyTime now, Clock::SteadyTime then);

// True for the first restart decision of the run; later ones leave a breadcrumb.
bool claim_restart_decision(HealthState& state, std::string_view what);

std::vector<LogField> memory_snapshot_fields(const Expected<platform::MemoryInfo, std::string>& memory);

// A watcher's loop: `ticks` rounds (none: until the run ends) of `sleep`, then `check`.
// It ends when `sleep` gives false (the run is ending) or the event loop has ended.
void run_watcher_loop(const framework::App& app, std::optional<std::uint64_t> ticks, const std::function<bool()>& sleep,
                      const std::function<void()>& check);

// Runs `body` on the watcher's named, counted background thread (the test's starter when
// one is set); an exception ends only that watcher. A thread that does not start is a
// fatal panic "failed to spawn the {what}".
void start_watcher_thread(const framework::App& app, std::string name, std::string_view what,
                          std::function<void()> body);

}  // namespace tessaran::health
