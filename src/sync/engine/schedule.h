#pragma once

// When the sync pass looks at a folder again (light check about a minute after the
// last, full check about ten minutes after the last, sooner when woken), the interval
// clocks that limit how often the pass picks, and the marks that keep the pass away
// from a folder a command works on.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "sync/engine/engine.h"

namespace tessaran::sync {

inline constexpr std::chrono::seconds kLightCheckInterval{60};
inline constexpr std::chrono::seconds kFullCheckInterval{600};

// 1 while a command works on the folder, else 0 (also without a record).
std::uint8_t folder_runtime_state(SyncEngine& engine, const std::string& folder_reference);
// The next light check in 60 s.
void mark_folder_due_soon(SyncEngine& engine, const std::string& folder_reference);
// Ends a full check: the next one by what was asked since its pick.
void mark_folder_checked(SyncEngine& engine, const std::string& folder_reference);
// The earliest moment a woken folder is checked again: 3 s from now, not sooner than
// 30 s after its last pick, never later than `cap`.
Clock::SteadyTime next_folder_due(Clock::SteadyTime now, Clock::SteadyTime cap, std::optional<Clock::SteadyTime> last);

// True when the clock is empty or `seconds` whole seconds passed since its instant.
bool clock_elapsed(IntervalClock& clock, Clock::SteadyTime now, std::int64_t seconds);
void clock_stamp(IntervalClock& clock, Clock::SteadyTime now);

// Marks the folder as worked on by a command; false while a command, an activation or
// a check of the pass already works on it.
bool try_begin_link_work(SyncEngine& engine, const std::string& folder_reference);
void end_link_work(SyncEngine& engine, const std::string& folder_reference);

// Ends the work on every way out.
class LinkWorkGuard {
 public:
  LinkWorkGuard(SyncEngine& engine, std::string folder_reference)
      : engine_(&engine), folder_reference_(std::move(folder_reference)) {}
  LinkWorkGuard(LinkWorkGuard&& other) noexcept
      : engine_(std::exchange(other.engine_, nullptr)), folder_reference_(std::move(other.folder_reference_)) {}
  LinkWorkGuard& operator=(LinkWorkGuard&&) = delete;
  LinkWorkGuard(const LinkWorkGuard&) = delete;
  LinkWorkGuard& operator=(const LinkWorkGuard&) = delete;
  ~LinkWorkGuard() { end(); }

  // Ends the work now; later calls and the destructor do nothing.
  void end() {
    if (engine_ == nullptr) return;
    end_link_work(*engine_, folder_reference_);
    engine_ = nullptr;
  }

 private:
  SyncEngine* engine_;
  std::string folder_reference_;
};

// Stops and forgets the folder's watcher.
void stop_link_watcher(SyncEngine& engine, const std::string& folder_reference);
// Keeps a watcher a pass started for the folder, while the folder is still a listed link
// that is not paused and sync and uploads are on; else stops it. The pass worked from a
// copy of the link: under the links lock the check is ordered with a pause (which stops
// the watcher after setting the flag) and with the switches' ticks.
void keep_folder_watcher(SyncEngine& engine, const std::string& folder_reference,
                         std::unique_ptr<FolderWatcher> watcher);
bool has_folder_watchers(SyncEngine& engine);

// A copy of the folder's health; starting without a record.
LinkHealth link_health_of(SyncEngine& engine, const std::string& folder_reference);
// Not paused, and idle.
bool is_link_idle(SyncEngine& engine, const SyncLink& link);

}  // namespace tessaran::sync
