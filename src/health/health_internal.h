#pragma once

// Shared by the health sources; not for other folders.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

void forget_closed_webview(HealthState& state, const std::string& label);

std::vector<LogField> memory_snapshot_fields(const tl::expected<platform::MemoryInfo, std::string>& memory);

}  // namespace tessaran::health
