/*
 * Keeps the record of how each sync link is doing and turns it into the snapshots that the tray,
 * the windows and the pages show. Passes and jobs report through update_link_runtime and
 * handle_link_sync_error, which write health into the runtime table; a status build then joins
 * copies of the links, those records and the ledger's counts. Activity rows take a second path:
 * emit_sync_activity adds them to the records' counters and announces them. Much of the order in
 * here follows from the lock order in engine.h: values are copied out under one lock before the
 * next is taken, and only links is held over runtime.
 */
#include "sync/engine/engine.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/runtime.h"
#include "sync/engine/dispatcher.h"
#include "sync/engine/engine_tasks.h"
#include "sync/engine/eviction.h"
#include "sync/engine/units.h"
#include "sync/ledger/ledger_activity.h"
#include "sync/ledger/ledger_entries.h"

namespace tessaran::sync {

namespace {

using product_api::SyncError;

}  // namespace

// Both times come from one reading of the steady clock, so a change of the wall clock does not
// move them. A record made at steady second 1000 is due at 1060 and fully checked from 1600.
LinkRuntime new_link_runtime() {
  const auto now = clock().now_steady();
  LinkRuntime record;
  record.due_at = now + std::chrono::seconds(60);
  record.check_at = now + std::chrono::seconds(600);
  return record;
}

// Delegates so that one channel exists before the members are set up: its sender initialises
// watch_sender and its receiver goes into the slot the upload dispatcher takes it from.
SyncEngine::SyncEngine(SyncEngineServices given) : SyncEngine(std::move(given), WatchChannel::make()) {}

// Services the caller supplied are kept; only empty ones get a default here. The callbacks set
// below need `tasks`, which the initialiser list has already made.
SyncEngine::SyncEngine(SyncEngineServices given, WatchChannel channel)
    : services(std::move(given)), watch_sender(std::move(channel.sender)), tasks(std::make_shared<EngineTasks>()) {
  (void)watch_receiver.with_lock(
      [&](std::optional<WatchReceiver>& slot) { slot.emplace(std::move(channel.receiver)); });
  if (!services.measure_volume) {
    // Captures the file system pointer as it is now, not the engine. A later change of
    // services.files does not reach this function, and the file system has to outlive it.
    services.measure_volume = [files = services.files](const std::filesystem::path& path) {
      return measure_volume_space(path, *files);
    };
  }
  if (!services.app_data_dir) services.app_data_dir = xdg_app_data_dir;
  // The engine's requests end with it: none starts once it stops, one under way is cut short.
  if (!services.transfer.api.stop) {
    // An aliasing pointer: it points at the `stopping` flag but shares ownership of the whole
    // EngineTasks, so a request that still holds it can read the flag after the engine has let go
    // of its own pointer.
    services.transfer.api.stop = std::shared_ptr<const std::atomic<bool>>(tasks, &tasks->stopping);
  }
  // A file the watchers let go unsent lowers a link's waiting count: the tray and the pages
  // hear it. Only while the engine lives: a token keeps its end waiting for the ask.
  if (!services.watcher_options.on_waiting_dropped) {
    // `self` is a raw pointer and may be used only once a token is held. Hence the order: lock the
    // weak pointer, enter, then touch the engine. A strong pointer here would keep EngineTasks
    // alive for as long as any copy of the callback.
    services.watcher_options.on_waiting_dropped = [self = this, life = std::weak_ptr<EngineTasks>(tasks)] {
      auto held = life.lock();
      if (!held) return;
      auto token = EngineTasks::enter(held);
      if (token) post_sync_state_push(*self);
    };
  }
}

// The body runs before any member is destroyed, so tasks that hold a raw engine pointer are ended
// while the tables, the ledger slot and the services still exist. Keep both calls here rather than
// leaving them to member destructors.
SyncEngine::~SyncEngine() {
  end_engine_tasks(*this);
  stop_folder_watchers(*this);
}

// Gives a copy, which may be out of date as soon as the lock is released. Nothing found and a
// poisoned lock look the same to the caller. It takes the links lock, so it must not be called
// with the runtime lock held.
std::optional<SyncLink> SyncEngine::find_link(std::string_view folder_reference) {
  auto held = links.lock();
  if (!held) return std::nullopt;
  for (const SyncLink& link : **held) {
    if (link.folder_reference == folder_reference) return link;
  }
  return std::nullopt;
}

std::vector<SyncLink> copy_sync_links(SyncEngine& engine) {
  return engine.links.with_lock([](const std::vector<SyncLink>& links) { return links; })
      .value_or(std::vector<SyncLink>{});
}

// May open the ledger. Code that must not cause that, such as build_link_statuses, reads
// ledger_slot.get() instead and copes with null.
Result<Ledger*> SyncEngine::ledger() { return open_sync_ledger(ledger_slot, services.app_data_dir); }

// One value for the whole process, shared by all engines in it; a function-local static is
// initialised once even when threads race to the first call. Zero lies in the past and so means no
// cooldown.
std::atomic<std::int64_t>& sync_cooldown_until() {
  static std::atomic<std::int64_t> until{0};
  return until;
}

std::atomic<std::int64_t>& sync_start_hold_until() {
  static std::atomic<std::int64_t> until{0};
  return until;
}

// Keep `until` within kStartHoldSecs of now, or sync_on_hold takes it as passed.
std::int64_t raise_sync_start_hold(std::int64_t until) {
  auto& hold = sync_start_hold_until();
  std::int64_t current = hold.load();
  // A failed exchange reloads `current`, so the loop ends as soon as another thread has stored a
  // later time. With 100 stored and 115 asked, the exchange succeeds, `current` stays 100 and 115
  // is returned; if another thread got 120 in first, `current` becomes 120 and that is returned.
  while (current < until && !hold.compare_exchange_weak(current, until)) {
  }
  return current < until ? until : current;
}

bool sync_on_hold() {
  // Neither value is ever set further ahead than its length: one that is lies in
  // the future only because the wall clock went back, and is taken as passed.
  const std::int64_t now = unix_now_secs();
  const std::int64_t cooldown = sync_cooldown_until().load();
  // With a cooldown of 1060, second 1000 is 60 away and holds, and second 1060 no longer does. If
  // the clock is set back to 900, the distance is 160, more than kCooldownSecs, and the value is
  // ignored.
  if (now < cooldown && cooldown - now <= kCooldownSecs) return true;
  const std::int64_t later = unix_now_secs();
  const std::int64_t hold = sync_start_hold_until().load();
  return later < hold && hold - later <= kStartHoldSecs;
}

// The caller holds the runtime lock and must drop the reference before releasing it. Looking up
// first means the clock is read only when a record is really created.
LinkRuntime& link_runtime_entry(RuntimeTable& runtime, const std::string& folder_reference) {
  auto found = runtime.find(folder_reference);
  if (found != runtime.end()) return found->second;
  return runtime.emplace(folder_reference, new_link_runtime()).first->second;
}

namespace {

// The caller holds the links lock. A reference that is not itself a link, such as a mirrored
// sub-folder, counts as not paused, so update_link_runtime will write a record for it and create
// one if needed.
bool listed_as_paused(const std::vector<SyncLink>& links, std::string_view folder_reference) {
  return std::any_of(links.begin(), links.end(),
                     [&](const SyncLink& link) { return link.paused && link.folder_reference == folder_reference; });
}

}  // namespace

// Every refusal here is silent, so a caller cannot tell whether its health was stored. It takes
// links and then runtime; call it with neither held.
void update_link_runtime(SyncEngine& engine, const std::string& folder_reference, LinkHealth health) {
  // A pass or a job works from a copy of the link taken before it began; the links lock
  // held over the write orders it with a pause, which either comes first (and the pass
  // writes nothing) or follows (and writes paused over it).
  auto links = engine.links.lock();
  // Paused itself always passes, since it is the value that has to win over a pass still running.
  // A poisoned links lock writes nothing, because the pause can then not be checked.
  if (!links || (health.kind() != LinkHealth::Kind::Paused && listed_as_paused(**links, folder_reference))) return;
  // Only Syncing and Idle are held back while sync is off. Errors and issues still go through, so
  // a link can show why it failed even then.
  const bool working = health.kind() == LinkHealth::Kind::Syncing || health.kind() == LinkHealth::Kind::Idle;
  (void)engine.runtime.with_lock([&](RuntimeTable& runtime) {
    // With sync switched off the links show paused (or their error) from the next tick on;
    // checked under this lock, which that tick's marking takes after the switch.
    if (working && !engine.sync_enabled.load()) return;
    link_runtime_entry(runtime, folder_reference).health = std::move(health);
  });
}

// The inner optional says whether the folder has an owner, the outer one whether the lock could be
// taken; value_or folds both into "no owner". Callers then fall back to the folder itself.
std::optional<std::string> lookup_folder_owner(SyncEngine& engine, const std::string& folder_reference) {
  return engine.subtree_owners
      .with_lock([&](const std::map<std::string, std::string>& owners) -> std::optional<std::string> {
        auto found = owners.find(folder_reference);
        if (found == owners.end()) return std::nullopt;
        return found->second;
      })
      .value_or(std::nullopt);
}

std::map<std::string, std::string> snapshot_subtree_owners(SyncEngine& engine) {
  return engine.subtree_owners.with_lock([](const std::map<std::string, std::string>& owners) { return owners; })
      .value_or(std::map<std::string, std::string>{});
}

void touch_link_runtime(SyncEngine& engine, const std::string& folder_reference) {
  if (!engine.sync_enabled.load()) return;
  // The owner is looked up before the runtime lock is taken, as nothing may be locked under it.
  // For a sub-folder S1 owned by F1 the wake is recorded on F1, and S1 gets no record of its own.
  const std::string owner = lookup_folder_owner(engine, folder_reference).value_or(folder_reference);
  const auto now = clock().now_steady();
  (void)engine.runtime.with_lock([&](RuntimeTable& runtime) {
    LinkRuntime& record = link_runtime_entry(runtime, owner);
    if (!record.wake_requested_at) record.wake_requested_at = now;
  });
}

LinkHealth current_link_health(SyncEngine& engine, const std::string& folder_reference) {
  return engine.runtime
      .with_lock([&](const RuntimeTable& runtime) {
        auto found = runtime.find(folder_reference);
        return found == runtime.end() ? LinkHealth::starting() : found->second.health;
      })
      .value_or(LinkHealth::starting());
}

// Chooses the health only and changes nothing. Kinds without a case of their own show their
// message text as an error.
LinkHealth classify_sync_error(const SyncError& error) {
  switch (error.kind()) {
    case SyncError::Kind::RateLimited:
      return LinkHealth::issue(LinkIssue::RateLimited);
    case SyncError::Kind::Api: {
      const auto status = product_api::http_status_from_error(error);
      // Without an HTTP status, the error's wording decides between Unreachable and RequestFailed.
      // The match is on the literal "request failed", so a change of that text in the product API
      // changes what the link shows.
      if (!status) {
        return LinkHealth::issue(error.text().find("request failed") != std::string::npos ? LinkIssue::Unreachable
                                                                                          : LinkIssue::RequestFailed);
      }
      // 403 and 404 must be tested before the range check, which would take them as well. After
      // them 409 gives RequestFailed and 503 gives ServerError.
      if (*status == 403) return LinkHealth::issue(LinkIssue::NoAccess);
      if (*status == 404) return LinkHealth::issue(LinkIssue::FolderMissing);
      if (*status < 500) return LinkHealth::issue(LinkIssue::RequestFailed);
      return LinkHealth::issue(LinkIssue::ServerError);
    }
    default:
      break;
  }
  return LinkHealth::error(product_api::sync_error_message(error));
}

void stop_folder_watchers(SyncEngine& engine) { stop_folder_watchers(engine.watchers); }

// The single way from a failed step to what the user sees. It may replace the error, then applies
// it by kind: an expired session affects every link, a rate limit also holds back the whole
// process, and the rest marks this link. It takes several engine locks in turn, so the caller
// should hold none.
SyncError handle_link_sync_error(SyncEngine& engine, const std::string& folder_reference, SyncError error) {
  // A step the stop cut short (its request cancelled, its ledger statement interrupted)
  // says nothing of the link: the engine is ending.
  if (engine.tasks->stopping.load()) {
    log::debug(kSyncLogTarget, "sync: {}: ended by the stop: {}", folder_reference,
               product_api::sync_error_message(error));
    return error;
  }
  std::optional<std::string> owner;
  if (auto link = engine.find_link(folder_reference)) owner = link->owner_user_id;
  if (owner && error.kind() == SyncError::Kind::Api && product_api::http_status_from_error(error) == 403 &&
      engine.services.signed_in_user_id) {
    // When the signed-in account is not known the 403 stands as it is, and the link shows
    // NoAccess.
    const auto signed_in = engine.services.signed_in_user_id();
    if (signed_in && *signed_in != *owner) error = SyncError::account_mismatch();
  }
  switch (error.kind()) {
    case SyncError::Kind::SessionExpired: {
      {
        // The first expired session sets the pause and carries on; later ones find it set and
        // return, so links failing together stop the watchers and send the state once. What counts
        // is that a value is present, not whether its time has passed. The braces release this
        // lock before the steps below, because nothing may be locked under it.
        auto pause = engine.session_pause.lock();
        if (!pause || **pause) return error;
        **pause = clock().now_steady() + kSessionPause;
      }
      // Done before the runtime lock is taken, since no watcher may stop under that table.
      stop_folder_watchers(engine);
      if (auto links = engine.links.lock()) {
        (void)engine.runtime.with_lock([&](RuntimeTable& runtime) {
          for (auto& [reference, record] : runtime) {
            // The links lock is held around the loop, so a pause cannot slip in between this test
            // and the write; a paused link goes on showing paused.
            if (!listed_as_paused(**links, reference)) {
              record.health = LinkHealth::error(std::string(kSessionExpiredText));
            }
          }
        });
      }
      emit_sync_state_changed(engine);
      break;
    }
    case SyncError::Kind::RateLimited:
      // This length must not exceed kCooldownSecs, or sync_on_hold would take the cooldown as
      // passed and sync would go straight on. Both are 60 now.
      sync_cooldown_until().store(unix_now_secs() + kRateLimitCooldownSecs);
      log::warn(kSyncLogTarget, "sync: {}: {}", folder_reference, product_api::sync_error_message(error));
      update_link_runtime(engine, folder_reference, classify_sync_error(error));
      break;
    case SyncError::Kind::LowDiskSpace: {
      log::warn(kSyncLogTarget, "sync: {}: {}", folder_reference, free_space_floor_message());
      update_link_runtime(engine, folder_reference, LinkHealth::error(free_space_floor_message()));
      // Called for its effects: it sets the link's low_on_disk flag and may notify the user. The
      // result is dropped because the step has already failed.
      if (auto link = engine.find_link(folder_reference)) (void)check_low_disk_space(engine, *link);
      break;
    }
    default:
      log::warn(kSyncLogTarget, "sync: {}: {}", folder_reference, product_api::sync_error_message(error));
      update_link_runtime(engine, folder_reference, classify_sync_error(error));
      break;
  }
  return error;
}

// Two thresholds keep a link from flipping in and out of the low state as space hovers around one
// figure. It goes low below kFreeSpaceFloorBytes and recovers only at kLowDiskClearBytes: once
// marked, 1,150,000,000 free bytes still refuse downloads, and exactly 1,200,000,000 allow them.
bool check_low_disk_space(SyncEngine& engine, const SyncLink& link) {
  auto space = engine.services.measure_volume(link.local_path);
  if (!space) {
    log::debug(kSyncLogTarget, "sync: could not measure the free space of {}: {}", link.local_path, space.error());
    // Returns before the record is touched, so a link marked low keeps its mark although this call
    // lets it download.
    return true;
  }
  const std::uint64_t free = space->free_bytes;
  bool was = false;
  std::uint64_t threshold = kFreeSpaceFloorBytes;
  (void)engine.runtime.with_lock([&](RuntimeTable& runtime) {
    LinkRuntime& record = link_runtime_entry(runtime, link.folder_reference);
    was = record.low_on_disk;
    threshold = was ? kLowDiskClearBytes : kFreeSpaceFloorBytes;
    record.low_on_disk = free < threshold;
  });
  if (free < threshold) {
    log::warn(kSyncLogTarget, "sync: not downloading into {}: only {} free on its volume", link.local_path,
              format_byte_size(free));
  } else if (was) {
    log::info(kSyncLogTarget, "sync: {} has room again ({} free)", link.local_path, format_byte_size(free));
  }
  // The warning is for the engine as a whole, not for each link. The exchange gives the earlier
  // state in one step, so the user is told when the first link goes low and not again for a second
  // one; only after no link is low can the next shortage notify.
  const bool any = engine.runtime
                       .with_lock([](const RuntimeTable& runtime) {
                         return std::any_of(runtime.begin(), runtime.end(),
                                            [](const auto& entry) { return entry.second.low_on_disk; });
                       })
                       .value_or(false);
  const bool old = engine.low_disk.exchange(any);
  if (any && !old) {
    const std::string detail = fmt::format("Only {} left on the disk holding \"{}\". {}", format_byte_size(free),
                                           link.folder_name, free_space_floor_message());
    if (engine.services.show_notification) {
      if (auto shown = engine.services.show_notification(std::string(kLowDiskTitle), detail); !shown) {
        log::warn(kSyncLogTarget, "sync: could not show the low disk space notification: {}", shown.error());
      }
    }
    // No engine lock is held at this point, which emit_sync_activity needs, as it takes the
    // activity cursor first and the runtime table under it.
    if (auto ledger = engine.ledger()) {
      if (auto recorded =
              insert_activity(**ledger, new_activity_record(link.folder_reference, "error", link.folder_name, detail));
          !recorded) {
        log::warn(kSyncLogTarget, "sync: could not record the low disk space warning: {}", recorded.error());
      }
      emit_sync_activity(engine, **ledger);
    }
  }
  return free >= threshold;
}

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against max - b because a + b itself would wrap: adding 5 to max - 1 gives max, not
  // 3.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A plain cast would turn -1 into 18446744073709551615 and show an absurd count.
std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

}  // namespace

namespace {

// The counts of `folders`: from the figures the writer copied out at its last change,
// without its lock, when every folder is counted there; else read in one hold of the
// ledger lock. Nothing when `wait` is IfFree and someone holds the lock, unless the
// start-up count does: then what was read before (zeros for a folder never read), as a
// read while it counts would give.
std::optional<std::map<std::string, Result<LinkCounts>>> read_folder_counts(SyncEngine& engine, Ledger& ledger,
                                                                            const std::set<std::string>& folders,
                                                                            LedgerWait wait) {
  std::map<std::string, Result<LinkCounts>> out;
  // The shared pointer keeps this set of figures alive and unchanged while the writer publishes
  // the next one.
  const std::shared_ptr<const CountedFolders> published = ledger.counted_folders();
  if (published) {
    for (const std::string& folder : folders) {
      auto found = published->find(folder);
      // One missing folder discards everything taken so far, and all are read from the ledger
      // instead, so that the figures of one answer belong together.
      if (found == published->end()) break;
      out.emplace(folder, found->second);
    }
    if (out.size() == folders.size()) return out;
    out.clear();
  }
  // While the start-up count runs, what it counted so far: a reader never counts a
  // whole folder itself then (it may be the main thread).
  const bool so_far = engine.counting_ledger.load();
  const auto read_all = [&](sqlite::Connection& conn) {
    for (const std::string& folder : folders) out.emplace(folder, read_link_counts(conn, folder, !so_far));
  };
  if (wait == LedgerWait::IfFree) {
    auto held = try_sync_ledger_connection(ledger);
    if (!held) {
      if (!so_far) return std::nullopt;
      (void)engine.kept_counts.with_lock([&](const std::map<std::string, LinkCounts>& kept) {
        for (const std::string& folder : folders) {
          // Without published figures this is an empty iterator that belongs to no map; the next
          // line therefore tests `published` before comparing it. The order of preference is
          // published, then kept, then zeros.
          auto counted = published ? published->find(folder) : CountedFolders::const_iterator();
          if (published && counted != published->end()) {
            out.emplace(folder, counted->second);
            continue;
          }
          auto found = kept.find(folder);
          out.emplace(folder, found == kept.end() ? LinkCounts{} : found->second);
        }
      });
      return out;
    }
    read_all(**held);
  } else if (auto conn = sync_ledger_connection(ledger)) {
    read_all(**conn);
  } else {
    // Each folder gets an entry even on failure, because build_link_statuses looks them up with
    // at(), which throws for a missing key.
    for (const std::string& folder : folders) out.emplace(folder, fail(conn.error()));
    return out;
  }
  (void)engine.kept_counts.with_lock([&](std::map<std::string, LinkCounts>& kept) {
    // The ledger connection was released at the end of its branch, so this lock is not taken under
    // it. Failed reads are skipped, which leaves the folder's earlier figures in place.
    for (const auto& [folder, counts] : out) {
      if (counts) kept[folder] = *counts;
    }
  });
  return out;
}

}  // namespace

std::vector<LinkStatus> build_link_statuses(SyncEngine& engine) {
  // The optional has a value here: read_folder_counts gives nothing only for IfFree.
  return std::move(*build_link_statuses(engine, LedgerWait::Wait));
}

// Works in two rounds: it first gathers the folders of all links so the ledger is asked once, then
// fills one status per link. Giving up for IfFree happens between the two, before any volume is
// measured. Links, records and counts are copied at slightly different moments.
std::optional<std::vector<LinkStatus>> build_link_statuses(SyncEngine& engine, LedgerWait wait) {
  std::vector<SyncLink> links = copy_sync_links(engine);
  const auto owners = snapshot_subtree_owners(engine);
  // Synced bytes and evicted files: the link's units; failed downloads: its units and,
  // for a recursive link, every other sub-folder it owns; pending uploads: the link.
  struct FoldersRead {
    std::vector<std::string> units;
    std::vector<std::string> owned;
  };
  std::vector<FoldersRead> reads(links.size());
  std::set<std::string> folders;
  for (std::size_t i = 0; i < links.size(); ++i) {
    const SyncLink& link = links[i];
    std::set<std::string> counted;
    for (const SyncLink& unit : expand_link_units(engine.units, link)) {
      // `counted` keeps a folder from being added twice to one link's failures. For F1 with units
      // F1 and S1 that owns S1 and S2, `units` gets F1 and S1, and `owned` gets only S2.
      if (counted.insert(unit.folder_reference).second) reads[i].units.push_back(unit.folder_reference);
    }
    if (link.recursive) {
      for (const auto& [sub, owner] : owners) {
        if (owner == link.folder_reference && counted.insert(sub).second) reads[i].owned.push_back(sub);
      }
    }
    folders.insert(counted.begin(), counted.end());
    // Pending uploads are read under the link's own reference, so it has to be in the set even if
    // it is not one of the units.
    folders.insert(link.folder_reference);
  }
  std::map<std::string, Result<LinkCounts>> counts;
  Ledger* ledger = engine.ledger_slot.get();
  if (ledger != nullptr && !links.empty()) {
    auto read = read_folder_counts(engine, *ledger, folders, wait);
    if (!read) return std::nullopt;
    counts = std::move(*read);
  }

  std::vector<LinkStatus> out;
  for (std::size_t i = 0; i < links.size(); ++i) {
    SyncLink& link = links[i];
    LinkStatus status;
    // Stands only while the link has no runtime record; otherwise the record's health replaces it
    // just below.
    status.health = link.paused ? LinkHealth::paused() : LinkHealth::starting();
    std::optional<std::string> walk_error;
    (void)engine.runtime.with_lock([&](const RuntimeTable& runtime) {
      auto found = runtime.find(link.folder_reference);
      if (found == runtime.end()) return;
      status.health = found->second.health;
      walk_error = found->second.units_walk_error;
      status.downloaded = found->second.downloaded;
      status.uploaded = found->second.uploaded;
      status.ignored = found->second.ignored;
      status.waiting = found->second.removals_waiting;
    });
    if (ledger != nullptr) {
      const auto add_failed = [&](const std::string& folder, const Result<LinkCounts>& read) {
        if (!read) {
          log::warn(kSyncLogTarget, "sync: could not count the failed downloads of {}: {}", folder, read.error());
          return;
        }
        status.failed = saturating_add(status.failed, non_negative(read->failed_downloads));
      };
      for (const std::string& folder : reads[i].units) {
        const Result<LinkCounts>& read = counts.at(folder);
        add_failed(folder, read);
        if (!read) {
          log::warn(kSyncLogTarget, "sync: could not read the synced bytes of {}: {}", folder, read.error());
          log::warn(kSyncLogTarget, "sync: could not count the evicted files of {}: {}", folder, read.error());
          continue;
        }
        status.synced_bytes = saturating_add(status.synced_bytes, non_negative(read->synced_bytes));
        status.evicted = saturating_add(status.evicted, non_negative(read->evicted_entries));
      }
      for (const std::string& folder : reads[i].owned) add_failed(folder, counts.at(folder));
      if (engine.uploads_enabled.load()) {
        if (const Result<LinkCounts>& read = counts.at(link.folder_reference))
          status.pending = non_negative(read->pending_uploads);
      }
    }
    if (auto space = engine.services.measure_volume(link.local_path)) {
      status.volume_free_bytes = space->free_bytes;
      status.volume_total_bytes = space->total_bytes;
    } else {
      log::warn(kSyncLogTarget, "sync: could not read the volume usage of {}: {}", link.local_path, space.error());
    }
    // A recursive link whose sub-folders could never be listed is not waiting for them: it
    // shows why the walk failed until a walk succeeds.
    const bool planned = units_planned(engine, link);
    if (status.health.kind() == LinkHealth::Kind::Idle && !link.paused && !planned && walk_error) {
      status.health = LinkHealth::error(*walk_error);
    }
    // Known work waiting keeps an idle link from showing "up to date" (pending uploads while
    // uploads are on among it); a busy one shows its own state.
    if (status.health.kind() == LinkHealth::Kind::Idle && !link.paused && status.failed == 0) {
      // `waiting` already holds the unconfirmed removals. With 1 of those, 2 local changes,
      // sub-folders not yet planned and 3 pending uploads it becomes 1 + 2 + 1 + 3 = 7. A walk
      // error has turned the health into an error above, so such a link takes the other branch and
      // shows 0.
      status.waiting += local_changes_waiting(engine, link.folder_reference) + (planned ? 0 : 1) + status.pending;
    } else {
      status.waiting = 0;
    }
    // Must stay last: the link is moved out, and the steps above still read its reference, path
    // and paused flag.
    status.link = std::move(link);
    out.push_back(std::move(status));
  }
  return out;
}

std::optional<SyncWebState> build_sync_web_state(SyncEngine& engine, LedgerWait wait) {
  auto links = build_link_statuses(engine, wait);
  if (!links) return std::nullopt;
  SyncWebState state;
  state.flag_enabled = engine.sync_enabled.load();
  state.uploads_enabled = engine.uploads_enabled.load();
  state.links = std::move(*links);
  state.mirrored_folder_owners = snapshot_subtree_owners(engine);
  for (const auto& [sub, owner] : state.mirrored_folder_owners) state.mirrored_folder_references.push_back(sub);
  return state;
}

SyncWebState build_sync_web_state(SyncEngine& engine) {
  return std::move(*build_sync_web_state(engine, LedgerWait::Wait));
}

// One link that cannot be written fails the whole text, so a listener never gets a shortened list.
Result<std::string> web_sync_state_json(const SyncWebState& state) {
  std::string links = "[";
  for (const LinkStatus& status : state.links) {
    auto json = link_status_to_json(status);
    if (!json) return fail(json.error());
    // The text starts as "[", so a length above 1 means a link has already been added and a comma
    // is due.
    if (links.size() > 1) links += ",";
    links += *json;
  }
  links += "]";
  try {
    const nlohmann::ordered_json mirrored = state.mirrored_folder_references;
    nlohmann::ordered_json owners = nlohmann::ordered_json::object();
    for (const auto& [sub, owner] : state.mirrored_folder_owners) owners[sub] = owner;
    // Doubled braces are literal ones to fmt, and its bools print as true and false, which is
    // valid JSON. dump() throws on text that is not valid UTF-8, hence the catch.
    return fmt::format(
        R"({{"flagEnabled":{},"uploadsEnabled":{},"links":{},"mirroredFolderReferences":{},"mirroredFolderOwners":{}}})",
        state.flag_enabled, state.uploads_enabled, links, mirrored.dump(), owners.dump());
  } catch (const nlohmann::json::exception& error) {
    return fail(fmt::format("Could not serialize the sync state: {}", error.what()));
  }
}

// Takes links, runtime, owners, units and the ledger in turn and waits for each, so the caller may
// hold none of them. A thread that must not wait uses post_sync_state_push.
void emit_sync_state_changed(SyncEngine& engine) {
  // Once the engine ends nobody hears it, and its stopped ledger has no figures to give.
  if (engine.tasks->stopping.load()) return;
  MutexLock emitting(engine.emit_mutex);
  const SyncWebState state = build_sync_web_state(engine);
  if (engine.services.post_tray_status) engine.services.post_tray_status(derive_tray_sync_status(state.links));
  if (engine.services.emit_event) {
    // If the text cannot be made only the window event is lost; the tray has been told already and
    // the tabs still get the state.
    if (auto payload = web_sync_state_json(state)) {
      engine.services.emit_event("tessaran://sync-state-changed", *payload);
    } else {
      log::warn(kSyncLogTarget, "sync: could not write the sync state: {}", payload.error());
    }
  }
  if (engine.services.push_state_to_tabs) engine.services.push_state_to_tabs(state);
}

// The coroutine takes the engine and its tasks as parameters, not captures: parameters are copied
// into its frame, while captures would stay in the temporary lambda, gone when the coroutine
// resumes.
void post_sync_state_push(SyncEngine& engine) {
  if (engine.state_push_posted.exchange(true)) return;
  (void)runtime::global().spawn([](SyncEngine* owner, std::shared_ptr<EngineTasks> life) -> asio::awaitable<void> {
    auto token = EngineTasks::enter(life);
    if (!token) co_return;
    // Reading the state can wait for locks and the ledger, so it runs on a blocking thread. The
    // token stays held until the join, which keeps the engine's end waiting while `owner` is in
    // use.
    auto pushed = runtime::global().spawn_blocking([owner] {
      // Cleared before the read: an ask made while the state is read gets a push of its own.
      owner->state_push_posted.store(false);
      if (!owner->tasks->stopping.load()) emit_sync_state_changed(*owner);
    });
    (void)co_await pushed.join();
  }(&engine, engine.tasks));
}

// The cursor stays locked to the end, so two callers cannot count or announce the same row twice.
// Events go out under that lock: an emit_event handler must not call back into this function.
void emit_sync_activity(SyncEngine& engine, Ledger& ledger) {
  auto cursor = engine.activity_cursor.lock();
  if (!cursor) return;
  // Only the rows after the cursor, and from the reader where there is one: a busy sync's
  // writes never wait for this read, nor it for them.
  Ledger* reader = engine.ledger_slot.get() == &ledger ? engine.ledger_slot.reader() : nullptr;
  auto rows = query_activity_after(reader != nullptr ? *reader : ledger, **cursor, 500);
  if (!rows) {
    log::warn(kSyncLogTarget, "sync: could not read the activity feed: {}", rows.error());
    return;
  }
  std::vector<ActivityRow> fresh;
  for (ActivityRow& row : *rows) {
    if (row.id > **cursor) fresh.push_back(std::move(row));
  }
  if (fresh.empty()) return;
  fresh = sort_activity_rows(std::move(fresh));
  // Copied before the runtime lock, under which no other lock may be taken. A row of sub-folder S1
  // owned by F1 counts for F1.
  const auto owners = snapshot_subtree_owners(engine);
  (void)engine.runtime.with_lock([&](RuntimeTable& runtime) {
    for (const ActivityRow& row : fresh) {
      auto owner = owners.find(row.folder_reference);
      LinkRuntime& record = link_runtime_entry(runtime, owner == owners.end() ? row.folder_reference : owner->second);
      if (row.kind == "downloaded") ++record.downloaded;
      if (row.kind == "uploaded") ++record.uploaded;
      if (row.kind == "ignored") ++record.ignored;
    }
  });
  // Taking the larger id keeps the cursor from moving back, whatever order the sort gave the rows.
  for (const ActivityRow& row : fresh) {
    **cursor = std::max(**cursor, row.id);
    if (engine.services.emit_event) engine.services.emit_event("tessaran://sync-activity", activity_item_to_json(row));
  }
}

}  // namespace tessaran::sync
