/*
 * Decides when folders are checked next, marks folders as busy, and hands folder watchers over
 * between a pass and the engine. A command takes a folder with try_begin_link_work and gives it
 * back with end_link_work. A full check ends in mark_folder_checked, which turns a request made
 * meanwhile into the next check time. The marks live in the engine's runtime table under its lock,
 * and watchers are stopped only after the table locks are released.
 */
#include "sync/engine/schedule.h"

#include <algorithm>
#include <memory>

#include "base/log/log.h"
#include "sync/engine/link_work.h"

namespace tessaran::sync {

std::uint8_t folder_runtime_state(SyncEngine& engine, const std::string& folder_reference) {
  const bool busy = engine.runtime
                        .with_lock([&](const RuntimeTable& runtime) {
                          // Looked up with find, so asking about an unknown folder adds no record.
                          auto found = runtime.find(folder_reference);
                          return found != runtime.end() && found->second.in_progress;
                        })
                        .value_or(false);
  return busy ? 1 : 0;
}

void mark_folder_due_soon(SyncEngine& engine, const std::string& folder_reference) {
  const auto due = clock().now_steady() + kLightCheckInterval;
  (void)engine.runtime.with_lock(
      [&](RuntimeTable& runtime) { link_runtime_entry(runtime, folder_reference).due_at = due; });
}

void mark_folder_checked(SyncEngine& engine, const std::string& folder_reference) {
  auto runtime = engine.runtime.lock();
  if (!runtime) return;
  LinkRuntime& record = link_runtime_entry(**runtime, folder_reference);
  const auto now = clock().now_steady();
  const ScheduleState asked = record.schedule_state;
  // The request is read and reset in one hold of the lock, so a wake that comes after it stays for
  // the next check instead of being lost.
  record.schedule_state = ScheduleState::NoRequest;
  switch (asked) {
    case ScheduleState::NoRequest:
      record.check_at = now + kFullCheckInterval;
      break;
    case ScheduleState::WakeRequested:
      // A folder picked 12 s ago is due in 18 s, one picked 50 s ago in 3 s; without a request it
      // would be 600 s.
      record.check_at = next_folder_due(now, now + kFullCheckInterval, record.last_check_pick_at);
      break;
    case ScheduleState::RecheckRequested:
      record.check_at = now;
      break;
  }
}

Clock::SteadyTime next_folder_due(Clock::SteadyTime now, Clock::SteadyTime cap, std::optional<Clock::SteadyTime> last) {
  Clock::SteadyTime due = now + std::chrono::seconds(3);
  if (last && *last + std::chrono::seconds(30) > due) due = *last + std::chrono::seconds(30);
  return due < cap ? due : cap;
}

bool clock_elapsed(IntervalClock& interval, Clock::SteadyTime now, std::int64_t seconds) {
  return interval
      .with_lock([&](const std::optional<Clock::SteadyTime>& instant) {
        if (!instant) return true;
        // An instant ahead of `now` counts as not elapsed; half a second ahead would otherwise
        // truncate to 0 and pass for `seconds` = 0.
        if (*instant > now) return false;
        // The cast drops fractions: 59.9 s count as 59 and do not satisfy 60.
        return std::chrono::duration_cast<std::chrono::seconds>(now - *instant).count() >= seconds;
      })
      // A poisoned clock lets the pass pick, so checks never stop for the run.
      .value_or(true);
}

void clock_stamp(IntervalClock& interval, Clock::SteadyTime now) {
  (void)interval.with_lock([&](std::optional<Clock::SteadyTime>& instant) { instant = now; });
}

bool try_begin_link_work(SyncEngine& engine, const std::string& folder_reference) {
  return begin_link_work_when_idle(engine, folder_reference) == LinkWorkStart::Begun;
}

void end_link_work(SyncEngine& engine, const std::string& folder_reference) {
  (void)engine.runtime.with_lock([&](RuntimeTable& runtime) {
    auto found = runtime.find(folder_reference);
    // Without a record there is nothing to clear, so ending twice or after the record went does no
    // harm.
    if (found == runtime.end()) return;
    found->second.reconciling = false;
    found->second.in_progress = false;
  });
}

void stop_link_watcher(SyncEngine& engine, const std::string& folder_reference) {
  std::unique_ptr<FolderWatcher> watcher;
  (void)engine.watchers.with_lock([&](Watchers& table) {
    auto found = table.watchers.find(folder_reference);
    if (found == table.watchers.end()) return;
    // Moved out and erased under the lock, then stopped after it, so the table is not held while
    // the watcher's threads are joined.
    watcher = std::move(found->second);
    table.watchers.erase(found);
  });
  if (watcher) watcher->stop();
}

void keep_folder_watcher(SyncEngine& engine, const std::string& folder_reference,
                         std::unique_ptr<FolderWatcher> watcher) {
  std::unique_ptr<FolderWatcher> unwanted;
  {
    auto links = engine.links.lock();
    // A links lock that cannot be had counts as not wanted, so the new watcher is stopped.
    const bool wanted = links && engine.sync_enabled.load() && engine.uploads_enabled.load() &&
                        std::any_of((*links)->begin(), (*links)->end(), [&](const SyncLink& link) {
                          return link.folder_reference == folder_reference && !link.paused;
                        });
    if (wanted) {
      // Inserted while the links lock is still held: a pause that sets its flag afterwards will
      // find this watcher in the table. What the insert hands back is stopped below.
      unwanted = insert_folder_watcher(engine.watchers, folder_reference, std::move(watcher));
    } else {
      log::debug(kSyncLogTarget, "sync: {} was paused or sync went off meanwhile; not watching it", folder_reference);
      unwanted = std::move(watcher);
    }
  }
  // Stopped outside the lock: a stop joins the watcher's threads.
  if (unwanted) unwanted->stop();
}

bool has_folder_watchers(SyncEngine& engine) {
  return engine.watchers.with_lock([](const Watchers& table) { return !table.watchers.empty(); }).value_or(false);
}

LinkHealth link_health_of(SyncEngine& engine, const std::string& folder_reference) {
  return current_link_health(engine, folder_reference);
}

bool is_link_idle(SyncEngine& engine, const SyncLink& link) {
  return !link.paused && link_health_of(engine, link.folder_reference).kind() == LinkHealth::Kind::Idle;
}

}  // namespace tessaran::sync
