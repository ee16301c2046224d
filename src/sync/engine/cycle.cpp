/*
 * Runs one pass of the periodic checks: plan_sync_cycle chooses at most one link for a light check
 * and one for a full check, run_sync_cycle carries them out, and the rest of the pass follows
 * renames and does the daily folder upkeep. The plan is a snapshot taken under short locks, so a
 * picked folder's state is asked for again before its check starts. Both checks share their start
 * in begin_link_check, and while one runs the folder's checking flag is set. A hold on syncing
 * ends the pass between its steps.
 */
#include "sync/engine/cycle.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log/log.h"
#include "product_api/product_api.h"
#include "sync/engine/activation.h"
#include "sync/engine/dispatcher.h"
#include "sync/engine/engine_reconcile.h"
#include "sync/engine/eviction.h"
#include "sync/engine/link_identity.h"
#include "sync/engine/renames.h"
#include "sync/engine/schedule.h"
#include "sync/engine/units.h"
#include "sync/local/link_folder.h"
#include "sync/local/sync_trash.h"
#include "sync/reconcile/deletion_guards.h"
#include "sync/reconcile/item_reconcile.h"

namespace tessaran::sync {

namespace {

namespace stdfs = std::filesystem;
using Steady = Clock::SteadyTime;

// Positions in engine.pick_clocks. Each kind of pick has a clock of its own, so making one kind
// does not delay the others; plan.clocks_to_stamp carries these same positions.
constexpr std::size_t kDueClock = 0;
constexpr std::size_t kWakeClock = 1;
constexpr std::size_t kCheckClock = 2;

// What the choice needs from one link's runtime record, copied so that the choosing runs without a
// lock. A paused link keeps the default view, which the second loop skips before reading it.
struct ScheduleView {
  Steady due_at;
  Steady check_at;
  std::optional<Steady> wake_requested_at;
  // Also set when the runtime table cannot be locked, so an unknown state keeps the link out of
  // the choice.
  bool busy = false;
  bool missing = false;
  bool gone_reported = false;
  bool reconciling = false;
};

struct Candidate {
  Steady at;
  SyncLink link;
};

// The sort is stable, so of two links with the same time the one earlier in the links list wins.
std::optional<SyncLink> earliest(std::vector<Candidate>& candidates) {
  if (candidates.empty()) return std::nullopt;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.at < b.at; });
  return candidates.front().link;
}

void enforce_limit(SyncEngine& engine, Ledger& ledger, const SyncLink& link) {
  const EvictionReport report =
      enforce_folder_size_limit(ledger, link, engine.units,
                                EvictionServices{engine.services.reoffer_evicted_entries,
                                                 [&engine, &ledger] { emit_sync_activity(engine, ledger); }},
                                *engine.services.files);
  if (report.held_back) update_link_runtime(engine, link.folder_reference, LinkHealth::error(*report.held_back));
}

// Marks the check as running unless a command took the folder meanwhile.
bool begin_check(SyncEngine& engine, const std::string& folder) {
  return engine.runtime
      .with_lock([&](RuntimeTable& runtime) {
        auto found = runtime.find(folder);
        // Test and mark share one lock, so a command cannot start between them. The flag is set on
        // success only, and the caller must then build a CheckMark to clear it again.
        if (found != runtime.end() && found->second.in_progress) return false;
        link_runtime_entry(runtime, folder).checking = true;
        return true;
      })
      .value_or(false);
}

class CheckMark {
 public:
  CheckMark(SyncEngine& engine, std::string folder) : engine_(engine), folder_(std::move(folder)) {}
  ~CheckMark() {
    (void)engine_.runtime.with_lock([&](RuntimeTable& runtime) {
      auto found = runtime.find(folder_);
      if (found != runtime.end()) found->second.checking = false;
    });
  }
  CheckMark(const CheckMark&) = delete;
  CheckMark& operator=(const CheckMark&) = delete;

 private:
  SyncEngine& engine_;
  std::string folder_;
};

// A poisoned links list or runtime table cannot be trusted for any choice: the pass
// ends before it picks, stamps or sweeps anything.
bool engine_tables_poisoned(const SyncEngine& engine) {
  return engine.links.is_poisoned() || engine.runtime.is_poisoned();
}

}  // namespace

// The disk work comes first, link by link and without a lock; then the choice from the copied
// views; last the changes to records and clocks. When the tables are poisoned the plan comes back
// empty.
CyclePlan plan_sync_cycle(SyncEngine& engine) {
  CyclePlan plan;
  if (engine_tables_poisoned(engine)) return plan;
  const Steady now = clock().now_steady();
  const bool due_allowed = clock_elapsed(engine.pick_clocks[kDueClock], now, 5);
  const bool wake_allowed = clock_elapsed(engine.pick_clocks[kWakeClock], now, 1);
  const bool check_allowed = clock_elapsed(engine.pick_clocks[kCheckClock], now, 6);

  std::vector<SyncLink> links = copy_sync_links(engine);
  std::vector<ScheduleView> views(links.size());
  for (std::size_t i = 0; i < links.size(); ++i) {
    // Not const: adopt_renamed_link_folder may put the found path into it, and the picks copied
    // from this list then carry the new path.
    SyncLink& link = links[i];
    if (link.paused) continue;
    ScheduleView& view = views[i];
    view.busy = engine.runtime
                    .with_lock([&](const RuntimeTable& runtime) {
                      auto found = runtime.find(link.folder_reference);
                      return found != runtime.end() && found->second.in_progress;
                    })
                    .value_or(true);
    if (view.busy) continue;
    // Off every lock: the folder test may touch a slow or absent volume. A folder a
    // rename moved is taken back before an empty one is made at the old path, and none
    // is made while the renames on file cannot be read.
    const bool present =
        adopt_renamed_link_folder(engine, link, /*ask_remote=*/false) && recreate_link_folder(engine, link);
    auto held = engine.runtime.lock();
    if (!held) {
      view.busy = true;
      continue;
    }
    RuntimeTable& runtime = **held;
    if (present) {
      const LinkRuntime& record = link_runtime_entry(runtime, link.folder_reference);
      view.due_at = record.due_at;
      view.check_at = record.check_at;
      view.wake_requested_at = record.wake_requested_at;
      view.reconciling = record.reconciling;
      view.busy = record.in_progress;
    } else {
      view.missing = true;
      auto found = runtime.find(link.folder_reference);
      // activate_link writes such a text too. Once it is there the link is left out of
      // missing_links, so its watcher is not stopped and the event not sent again on each pass.
      if (found != runtime.end() && found->second.health.kind() == LinkHealth::Kind::Error &&
          found->second.health.error_text().find("no longer exists") != std::string::npos) {
        view.gone_reported = true;
      }
    }
  }

  std::vector<Candidate> due;
  std::vector<Candidate> wakes;
  std::vector<Candidate> checks;
  for (std::size_t i = 0; i < links.size(); ++i) {
    const SyncLink& link = links[i];
    if (link.paused) continue;
    const ScheduleView& view = views[i];
    if (view.busy) continue;
    if (view.missing) {
      if (!view.gone_reported) plan.missing_links.push_back(link);
      continue;
    }
    if (view.reconciling) continue;
    const auto& wake = view.wake_requested_at;
    // A wake has to be two seconds old: asked for at 10 s, it is passed over at 11 s and counts
    // from 12 s. Until then the link may still be picked by its due time. A wake later than now is
    // tested first and counts as not ripe, so the subtraction never goes below zero.
    if (!wake || *wake > now || now - *wake < std::chrono::seconds(2)) {
      if (now >= view.due_at) due.push_back({view.due_at, link});
    } else {
      wakes.push_back({*wake, link});
    }
    // Independent of the light choice: one link can be picked for both checks in the same pass,
    // the light one running first.
    if (now >= view.check_at) checks.push_back({view.check_at, link});
  }
  if (wake_allowed) {
    if (auto pick = earliest(wakes)) {
      plan.taken_wakes.push_back(pick->folder_reference);
      plan.light_pick = std::move(pick);
      plan.clocks_to_stamp.push_back(kWakeClock);
    }
  }
  // A wake goes before a due time, and a pass has one light check at most. A due link that is not
  // picked keeps its due_at and competes again at a later pass.
  if (due_allowed && !plan.light_pick) {
    if (auto pick = earliest(due)) {
      plan.light_pick = std::move(pick);
      plan.clocks_to_stamp.push_back(kDueClock);
    }
  }
  if (check_allowed) {
    if (auto pick = earliest(checks)) {
      plan.check_pick = std::move(pick);
      plan.clocks_to_stamp.push_back(kCheckClock);
    }
  }
  if (!plan.taken_wakes.empty() || plan.check_pick) {
    (void)engine.runtime.with_lock([&](RuntimeTable& runtime) {
      for (const std::string& folder : plan.taken_wakes) {
        auto found = runtime.find(folder);
        // Cleared while planning, before the check starts, so a wake that comes in during the
        // check is a new request and is not wiped by this reset.
        if (found != runtime.end()) found->second.wake_requested_at.reset();
      }
      if (plan.check_pick) {
        auto found = runtime.find(plan.check_pick->folder_reference);
        if (found != runtime.end()) {
          found->second.last_check_pick_at = now;
          found->second.schedule_state = ScheduleState::NoRequest;
        }
      }
    });
  }
  // Only the clocks of picks that were made are stamped; a kind that found no link can look again
  // at the next pass without waiting.
  for (std::size_t index : plan.clocks_to_stamp) clock_stamp(engine.pick_clocks[index], now);
  return plan;
}

namespace {

// The start both checks share: the ledger opened and enough free space, the link shown
// as syncing. Null when the check ends here; `mark` then schedules the folder again.
Ledger* begin_link_check(SyncEngine& engine, const SyncLink& link, void (*mark)(SyncEngine&, const std::string&)) {
  // The light check passes mark_folder_due_soon as mark and the full check mark_folder_checked, so
  // the folder comes back on the schedule of the check that was tried.
  const std::string& folder = link.folder_reference;
  if (!hold_if_folder_replaced(engine, link)) {
    mark(engine, folder);
    return nullptr;
  }
  auto opened = engine.ledger();
  if (!opened) {
    update_link_runtime(engine, folder, LinkHealth::error(opened.error()));
    emit_sync_state_changed(engine);
    return nullptr;
  }
  Ledger& ledger = **opened;
  if (!check_low_disk_space(engine, link)) {
    // The limit is applied although the check itself is off, since evicting files can win space
    // back. The free-space error is set after it and so stands last.
    enforce_limit(engine, ledger, link);
    update_link_runtime(engine, folder, LinkHealth::error(free_space_floor_message()));
    mark(engine, folder);
    emit_sync_state_changed(engine);
    return nullptr;
  }
  update_link_runtime(engine, folder, LinkHealth::syncing());
  emit_sync_state_changed(engine);
  return &ledger;
}

}  // namespace

namespace {

// Counted after each check, off the main thread, for the link's status.
void note_removals_waiting(SyncEngine& engine, Ledger& ledger, const SyncLink& link) {
  std::uint64_t waiting = 0;
  for (const SyncLink& unit : expand_link_units(engine.units, link)) {
    // A unit whose count cannot be read adds nothing: counts of 3, unreadable and 2 give 5. The
    // sum replaces the earlier one, so it falls back to 0 when nothing waits.
    if (auto count = count_removals_waiting(ledger, unit.folder_reference); count && *count > 0) {
      waiting += static_cast<std::uint64_t>(*count);
    }
  }
  (void)engine.runtime.with_lock(
      [&](RuntimeTable& runtime) { link_runtime_entry(runtime, link.folder_reference).removals_waiting = waiting; });
}

}  // namespace

void light_check_link(SyncEngine& engine, const SyncLink& link) {
  const std::string& folder = link.folder_reference;
  if (!begin_check(engine, folder)) return;
  CheckMark mark(engine, folder);
  // The body is a lambda so that each early return still leads to the repaint below. The CheckMark
  // outlives both and clears the flag at the very end.
  [&] {
    Ledger* opened = begin_link_check(engine, link, mark_folder_due_soon);
    if (opened == nullptr) return;
    Ledger& ledger = *opened;
    std::uint64_t generation = 0;
    if (auto read = read_rescan_generation(ledger, folder)) generation = *read;
    // A recursive link whose folders were never planned (its activation found the disk
    // low or a cooldown running) plans them now rather than listing its root alone.
    const std::vector<SyncLink> units = units_planned(engine, link)
                                            ? expand_link_units(engine.units, link)
                                            : plan_sync_units(engine, engine.services.transfer.api, link);
    // Idle is set before the size limit is applied, so an error from enforce_limit is not covered
    // by it. A false result leaves the health as the reconciliation left it.
    if (reconcile_link_units(engine, ledger, link, units, CheckMode::Light, generation, false)) {
      update_link_runtime(engine, folder, LinkHealth::idle());
    }
    enforce_limit(engine, ledger, link);
    note_removals_waiting(engine, ledger, link);
    mark_folder_due_soon(engine, folder);
    emit_sync_state_changed(engine);
  }();
  paint_folder_icon(engine, link, link.project_type);
}

void full_check_link(SyncEngine& engine, const SyncLink& link) {
  const std::string& folder = link.folder_reference;
  if (!begin_check(engine, folder)) return;
  CheckMark mark(engine, folder);
  [&] {
    Ledger* opened = begin_link_check(engine, link, mark_folder_checked);
    if (opened == nullptr) return;
    Ledger& ledger = *opened;
    const std::vector<SyncLink> units = plan_sync_units(engine, engine.services.transfer.api, link);
    if (sync_on_hold()) {
      mark_folder_checked(engine, folder);
      emit_sync_state_changed(engine);
      return;
    }
    std::optional<std::vector<product_api::SnapshotEntry>> snapshot;
    std::map<std::string, std::string> remote_paths;
    if (link.recursive) {
      auto fetched = product_api::fetch_recursive_snapshot(engine.services.transfer.api, folder);
      if (!fetched) {
        emit_sync_activity(engine, ledger);
        (void)handle_link_sync_error(engine, folder, fetched.error());
        mark_folder_checked(engine, folder);
        emit_sync_state_changed(engine);
        return;
      }
      // A missing snapshot is not an error: the tree is too big to be listed in one answer, so the
      // check ends as idle without comparing anything, instead of treating the tree as empty.
      if (!*fetched) {
        log::info(kSyncLogTarget, "sync: skipping the snapshot-diff of {}: the remote tree exceeds the backend limit",
                  folder);
        update_link_runtime(engine, folder, LinkHealth::idle());
        mark_folder_checked(engine, folder);
        emit_sync_state_changed(engine);
        return;
      }
      snapshot = std::move(**fetched);
      (void)engine.remote_paths.with_lock([&](const auto& table) {
        auto found = table.find(folder);
        if (found != table.end()) remote_paths = found->second;
      });
    }
    if (reconcile_link_units(engine, ledger, link, units, CheckMode::Full, 0, false, std::move(snapshot),
                             std::move(remote_paths))) {
      update_link_runtime(engine, folder, LinkHealth::idle());
    }
    enforce_limit(engine, ledger, link);
    note_removals_waiting(engine, ledger, link);
    rescan_untracked_local_files(engine, folder, RescanOccasion::FullCheck);
    mark_folder_checked(engine, folder);
    emit_sync_state_changed(engine);
  }();
  paint_folder_icon(engine, link, link.project_type);
}

void run_sync_cycle(SyncEngine& engine) {
  if (engine_tables_poisoned(engine)) return;
  CyclePlan plan = plan_sync_cycle(engine);
  if (!plan.missing_links.empty()) {
    for (const SyncLink& link : plan.missing_links) {
      stop_link_watcher(engine, link.folder_reference);
      update_link_runtime(engine, link.folder_reference,
                          LinkHealth::error(fmt::format(fmt::runtime(kMissingFolderText), link.local_path)));
    }
    emit_sync_state_changed(engine);
  }
  // The plan may be out of date by now: for the full pick below, a whole light check can lie in
  // between. A folder whose state is not 0 is left out.
  if (plan.light_pick && folder_runtime_state(engine, plan.light_pick->folder_reference) == 0) {
    light_check_link(engine, *plan.light_pick);
  }
  if (sync_on_hold()) return;
  if (plan.check_pick && folder_runtime_state(engine, plan.check_pick->folder_reference) == 0) {
    full_check_link(engine, *plan.check_pick);
  }
  if (sync_on_hold()) return;
  follow_web_app_renames(engine);
  run_folder_maintenance(engine);
}

void run_folder_maintenance(SyncEngine& engine) {
  const Steady now = clock().now_steady();
  const bool due = engine.maintenance_clock
                       .with_lock([&](std::optional<Steady>& last) {
                         // Runs at most once in 86'400 seconds, one day, and at once when it has
                         // not run yet. Test and stamp share a lock, and the stamp comes before
                         // the work, so a run that fails also waits a day.
                         if (last && (*last > now || now - *last < std::chrono::seconds(86'400))) return false;
                         last = now;
                         return true;
                       })
                       .value_or(false);
  if (!due) return;
  const std::vector<SyncLink> links = copy_sync_links(engine);
  auto is_folder = [&engine](const std::string& path) {
    auto info = engine.services.files->stat(path);
    return info && info->type == fs::FileType::Folder;
  };
  std::vector<SyncLink> candidates;
  bool held = false;
  for (const SyncLink& link : links) {
    if (link.paused || !is_folder(link.local_path)) continue;
    if (!hold_if_folder_replaced(engine, link)) continue;
    auto below = LinkFolder::open(link.local_path, *engine.services.files);
    if (!below) continue;
    for (SyncLink& unit : expand_link_units(engine.units, link)) {
      // A sub-folder replaced by a link is not swept: what it leads to is not ours.
      auto info = below->lstat(unit.local_path);
      if (!info && info.error() == std::errc::no_such_file_or_directory) continue;  // nothing to sweep
      // Starts as the refusal for a replaced folder, which stands when the entry is a link or a
      // file, or when the error itself says so. A real folder takes the verdict of check_folder,
      // and another error gets its own text.
      Result<void> usable = fail(replaced_folder_text(unit.local_path));
      if (info && info->type == fs::FileType::Folder) {
        usable = below->check_folder(unit.local_path, false);
      } else if (!info && !is_replaced_folder_error(info.error())) {
        usable = fail(fmt::format("could not open {}: {}", unit.local_path, info.error().message()));
      }
      if (usable) {
        candidates.push_back(std::move(unit));
        continue;
      }
      // Nothing is swept there, and the person learns why.
      log::warn(kSyncLogTarget, "sync: not sweeping {}: {}", unit.folder_reference, usable.error());
      update_link_runtime(engine, link.folder_reference, LinkHealth::error(usable.error()));
      held = true;
    }
  }
  if (held) emit_sync_state_changed(engine);
  for (const SyncLink& unit : candidates) {
    const std::string& folder = unit.folder_reference;
    std::unordered_set<std::string> known;
    auto opened = engine.ledger();
    if (!opened) {
      log::warn(kSyncLogTarget, "sync: partial sweep skipped for {}: {}", folder, opened.error());
    } else if (auto rows = query_down_entries_by_sqid(**opened, folder); !rows) {
      log::warn(kSyncLogTarget, "sync: partial sweep skipped for {}: {}", folder,
                product_api::sync_error_message(rows.error()));
    } else {
      for (const DownRow& row : *rows) known.insert(row.creation_sqid);
    }
    const TrashPurgeResult swept =
        sweep_abandoned_partials(unit.local_path, known, *engine.services.files, link_folder_of(unit));
    if (!swept) {
      log::warn(kSyncLogTarget, "sync: partial sweep failed for {}: {}", folder, swept.error());
    } else if (*swept > 0) {
      log::debug(kSyncLogTarget, "sync: deleted {} abandoned partial(s) for {}", *swept, folder);
    }
    // Runs whatever became of the sweep above; a failure in one unit is logged and the loop goes
    // on to the next.
    const TrashPurgeResult purged = empty_sync_trash(unit.local_path, *engine.services.files, link_folder_of(unit));
    if (!purged) {
      log::warn(kSyncLogTarget, "sync: trash purge failed for {}: {}", folder, purged.error());
    } else if (*purged > 0) {
      log::debug(kSyncLogTarget, "sync: purged {} trashed file(s) for {}", *purged, folder);
    }
  }
}

}  // namespace tessaran::sync
