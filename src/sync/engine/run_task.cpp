/*
 * Brings a sync engine from its loaded links file to a repeating one-second tick. The start-up
 * works through the ledger in a fixed order (ownership, cursors, placed downloads, reset,
 * interrupted downloads), and each step that fails is logged while the rest goes on. The first
 * tick begins after the start-up has been joined, and each later tick after the one before it, so
 * the flags in RunTaskState need no lock. A tick is a row of gates (links write, sync switch,
 * start hold, session pause, uploads) before the sync pass; a gate that returns early leaves its
 * flags so that a later tick takes up the same step.
 */
#include "sync/engine/run_task.h"

#include <charconv>
#include <set>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/runtime.h"
#include "sync/engine/activation.h"
#include "sync/engine/cycle.h"
#include "sync/engine/dispatcher.h"
#include "sync/engine/engine_tasks.h"
#include "sync/engine/renames.h"
#include "sync/engine/schedule.h"
#include "sync/engine/units.h"
#include "sync/ledger/ledger_activity.h"
#include "sync/ledger/ledger_entries.h"
#include "sync/ledger/ledger_meta.h"
#include "sync/transfer/downloader.h"

namespace tessaran::sync {

namespace {

namespace stdfs = std::filesystem;

// Fills the engine's folder-to-owner map from the ledger's meta rows, then, if `forget_stale` is
// set, tidies the rows whose owner is no longer a recursive link. With links A (recursive) and B,
// a row C owned by A goes into the map; a row B owned by the vanished D loses just its owner mark;
// a row E owned by D has its folder rows forgotten.
void restore_mirrored_ownership(SyncEngine& engine, Ledger& ledger, const std::vector<SyncLink>& links,
                                bool forget_stale) {
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    // The connection lives just for this block. The calls further down are handed the ledger
    // itself, after the rows have been copied out.
    auto conn = sync_ledger_connection(ledger);
    if (!conn) {
      log::warn(kUnitsLogTarget, "sync: could not restore mirrored-subtree ownership: {}", conn.error());
      return;
    }
    auto rows = sqlite::query_rows<std::pair<std::string, std::string>>(
        **conn, "SELECT key, value FROM meta WHERE key LIKE ?1", {std::string("folder:%:subtree_owner")},
        [](const sqlite::Statement& row) -> Result<std::pair<std::string, std::string>> {
          auto key = row_get_text(row, 0);
          if (!key) return fail(fmt::format("Could not read subtree owner row: {}", key.error()));
          auto value = row_get_text(row, 1);
          if (!value) return fail(fmt::format("Could not read subtree owner row: {}", value.error()));
          return std::pair{*key, *value};
        });
    if (!rows) {
      log::warn(kUnitsLogTarget, "sync: could not restore mirrored-subtree ownership: {}",
                fmt::format("Could not query subtree owners: {}", rows.error()));
      return;
    }
    for (auto& [key, owner] : *rows) {
      // In a LIKE pattern "_" matches any single character, so the query can return more than the
      // exact suffix. The parser has the last word, and a key it rejects is skipped.
      if (auto folder = parse_subtree_owner_key(key)) pairs.emplace_back(*folder, owner);
    }
  }
  std::set<std::string> recursive;
  std::set<std::string> linked;
  for (const SyncLink& link : links) {
    linked.insert(link.folder_reference);
    if (link.recursive) recursive.insert(link.folder_reference);
  }
  (void)engine.subtree_owners.with_lock([&](std::map<std::string, std::string>& owners) {
    for (const auto& [folder, owner] : pairs) {
      // The owner must still be linked and still be recursive. A link that remains but has lost
      // its recursive flag counts as gone here and in the loop below.
      if (recursive.contains(owner)) owners[folder] = owner;
    }
  });
  // What was restored above stands either way; without a complete list of links, nothing may be
  // deleted on the grounds that an owner is missing.
  if (!forget_stale) return;
  for (const auto& [folder, owner] : pairs) {
    if (recursive.contains(owner)) continue;
    // A folder with a link of its own still needs its ledger rows, so it is merely detached from
    // the old owner. Forgetting its rows is for folders that no link names.
    if (linked.contains(folder)) {
      log::warn(kUnitsLogTarget,
                "sync: clearing stale mirrored ownership of still-linked {} (recursive root {} is gone)", folder,
                owner);
      if (auto cleared = clear_subtree_owner(ledger, folder); !cleared) {
        log::warn(kUnitsLogTarget, "sync: could not clear subtree owner for still-linked {}: {}", folder,
                  cleared.error());
      }
    } else {
      log::warn(kUnitsLogTarget, "sync: forgetting mirrored subfolder {}: its recursive root {} is gone", folder,
                owner);
      if (auto forgotten = forget_folder_rows(ledger, folder); !forgotten) {
        log::warn(kUnitsLogTarget, "sync: could not forget mirrored subfolder {}: {}", folder, forgotten.error());
      }
    }
  }
}

// True for a whole number of at least 1, with nothing before or after it but one optional plus
// sign: "1" and "+2" pass; "0", "1x", "+" and a number too large for long long do not. A value
// that does not pass makes the repair run again.
bool repair_already_done(const std::optional<std::string>& value) {
  if (!value || value->empty()) return false;
  std::string_view text = *value;
  // std::from_chars does not accept a leading plus sign, so it is taken off first.
  if (text.front() == '+') text.remove_prefix(1);
  long long number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size() && !text.empty() && number >= 1;
}

// Deletes the stored creation-date cursors once per ledger. The version is recorded last: an error
// on the way returns before that, and the next start goes through whatever cursors are left.
Result<void> repair_incremental_cursors(Ledger& ledger) {
  auto version = get_meta_value(ledger, "watermark_repair_version");
  if (!version) return fail(version.error());
  if (repair_already_done(*version)) return {};
  std::vector<std::string> dropped;
  {
    auto conn = sync_ledger_connection(ledger);
    if (!conn) return fail(conn.error());
    auto keys = sqlite::query_rows<std::string>(
        **conn, "SELECT key FROM meta WHERE key LIKE 'folder:%' AND key LIKE ?1",
        {std::string("%:creation_date_start")}, [](const sqlite::Statement& row) { return row_get_text(row, 0); });
    if (!keys) return fail(fmt::format("Could not list watermarks: {}", keys.error()));
    // The keys were read in full beforehand, so no SELECT is still stepping through the table
    // while its rows are deleted.
    for (const std::string& key : *keys) {
      if (auto removed = ledger_execute(**conn, "DELETE FROM meta WHERE key = ?1", {key}); !removed) {
        return fail(fmt::format("Could not drop the watermark \"{}\": {}", key, removed.error()));
      }
      constexpr std::string_view prefix = "folder:";
      constexpr std::string_view suffix = ":creation_date_start";
      // Cuts out the folder for the log: "folder:abc:creation_date_start" has 30 characters, 7 of
      // prefix and 20 of suffix, which leaves 3 from position 7, "abc". The size check comes first
      // because the unsigned subtraction would wrap on a shorter key. The row is already deleted
      // even if the key fails this test.
      if (key.size() > prefix.size() + suffix.size() && key.starts_with(prefix) && key.ends_with(suffix)) {
        dropped.push_back(key.substr(prefix.size(), key.size() - prefix.size() - suffix.size()));
      }
    }
    // Recorded even when no cursor was found, so that later starts return early. The upsert also
    // replaces an older value that did not count as done.
    if (auto recorded = ledger_execute(**conn,
                                       "INSERT INTO meta (key, value) VALUES (?1, ?2)\n             ON CONFLICT(key) "
                                       "DO UPDATE SET value = excluded.value",
                                       {std::string("watermark_repair_version"), std::string("1")});
        !recorded) {
      return fail(fmt::format("Could not record the watermark repair: {}", recorded.error()));
    }
  }
  if (!dropped.empty()) {
    std::string joined;
    for (const std::string& each : dropped) joined += (joined.empty() ? "" : ", ") + each;
    log::warn(kSyncLogTarget,
              "sync: dropped the incremental cursor of {} folder(s) written by an earlier build; they will be listed "
              "in full once: {}",
              dropped.size(), joined);
  }
  return {};
}

// The statement matches any download in progress and cannot tell which run reserved it. It must
// therefore run before this run reserves downloads of its own, which holds because the ticks wait
// for the start-up.
void reset_orphan_downloads(Ledger& ledger) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) {
    log::warn(kSyncLogTarget, "sync: could not reset the downloads reserved by a previous run: {}", conn.error());
    return;
  }
  auto changed = ledger_execute(**conn, kResetOrphanDownloadsSql, {unix_now_secs()});
  if (!changed) {
    log::warn(kSyncLogTarget, "sync: could not reset the downloads reserved by a previous run: {}",
              fmt::format("Could not reset the orphan downloads: {}", changed.error()));
  } else if (*changed > 0) {
    log::warn(kSyncLogTarget,
              "sync: {} download(s) were still reserved from a previous run and were marked failed so they get "
              "retried",
              *changed);
  }
}

void restart_watchers(SyncEngine& engine) {
  for (const SyncLink& link : copy_sync_links(engine)) {
    auto info = engine.services.files->stat(link.local_path);
    // Paused links and links whose folder cannot be found on disk get no watcher here; one that
    // fails to start is logged and does not keep the others from starting.
    if (link.paused || !info || info->type != fs::FileType::Folder) continue;
    auto watcher = FolderWatcher::start(link, engine.watch_sender, engine.services.watcher_options);
    if (!watcher) {
      log::warn(kSyncLogTarget, "sync: could not restart the local watcher for {}: {}", link.folder_reference,
                watcher.error());
      continue;
    }
    keep_folder_watcher(engine, link.folder_reference, std::move(*watcher));
  }
}

}  // namespace

namespace {

// The ledger counted whole off the main thread, then the first push; an engine task, so
// the engine waits for it when it ends.
void spawn_count_then_push(SyncEngine& engine) {
  engine.counting_ledger.store(true);
  (void)runtime::global().spawn([](SyncEngine* owner, std::shared_ptr<EngineTasks> life) -> asio::awaitable<void> {
    // The coroutine takes the engine and its tasks as parameters, not captures: parameters are
    // kept in its frame, while captures would go with the temporary lambda. Without a token it
    // ends before using the engine pointer, and the token is held until the count is joined.
    auto token = EngineTasks::enter(life);
    if (!token) co_return;
    auto counted = runtime::global().spawn_blocking([owner] {
      if (auto ledger = owner->ledger()) {
        if (auto done = count_ledger_folders(**ledger); !done) {
          // A stop ends the count mid-way: nothing was lost, the next start counts again.
          if (owner->tasks->stopping.load() && is_ledger_stop_error(done.error())) {
            log::debug(kSyncLogTarget, "sync: the ledger count ended with the stop");
          } else {
            log::warn(kSyncLogTarget, "sync: could not count the ledger at startup: {}", done.error());
          }
        }
      }
      // Reached after a failed count or an unopened ledger too, so the flag cannot stay set on
      // those paths. It is cleared before the state change goes out, so that a listener reading
      // the state in response is no longer told that a count is running.
      owner->counting_ledger.store(false);
      emit_sync_state_changed(*owner);
      owner->startup_pushed.store(true);
    });
    (void)co_await counted.join();
  }(&engine, engine.tasks));
}

}  // namespace

void begin_engine_startup(SyncEngine& engine, const LoadedSyncLinks& loaded) {
  // The hold is raised before the links are installed, so a tick that sees the new links also sees
  // the hold and does not activate them yet.
  raise_sync_start_hold(unix_now_secs() + kStartHoldSecs);
  (void)engine.links.with_lock([&](std::vector<SyncLink>& links) { links = loaded.links; });
}

void run_engine_startup(SyncEngine& engine, const LoadedSyncLinks& loaded, StartupPush push) {
  begin_engine_startup(engine, loaded);
  run_ledger_startup(engine, loaded, push);
}

void run_ledger_startup(SyncEngine& engine, const LoadedSyncLinks& loaded, StartupPush push) {
  // From the first moment the ledger may be open, a read that may not wait counts nothing.
  if (push == StartupPush::AfterCount) engine.counting_ledger.store(true);
  auto opened = engine.ledger();
  if (!opened) {
    // No count will follow when the ledger did not open, so the flag is taken back here. The push
    // at the end still goes out.
    engine.counting_ledger.store(false);
    log::warn(kSyncLogTarget, "sync: could not open the ledger at startup: {}", opened.error());
  } else {
    Ledger& ledger = **opened;
    {
      // The cursor starts at the id of the newest activity row, or at 0 when there is none or the
      // query failed.
      auto newest = query_recent_activity(ledger, 1);
      (void)engine.activity_cursor.with_lock(
          [&](std::int64_t& cursor) { cursor = newest && !newest->empty() ? newest->front().id : 0; });
    }
    // With links missing from the file, a recursive root may only look gone.
    restore_mirrored_ownership(engine, ledger, loaded.links, loaded.clean);
    // A failure does not end the start-up: the version stays unrecorded, so the next start tries
    // the repair again.
    if (auto repaired = repair_incremental_cursors(ledger); !repaired) {
      log::warn(kSyncLogTarget, "sync: could not repair incremental cursors: {}", repaired.error());
    }
    // Before the reset: a download placed whose folder sync a stop cut short is done, not failed.
    for (const SyncLink& link : loaded.links) {
      (void)settle_placed_downloads(ledger, link.local_path, link.folder_reference, *engine.services.files);
    }
    reset_orphan_downloads(ledger);
    for (const SyncLink& link : loaded.links) {
      if (const std::uint32_t placed =
              finish_interrupted_downloads(ledger, link.local_path, link.folder_reference, *engine.services.files);
          placed > 0) {
        log::info(kSyncLogTarget, "sync: put {} download(s) a stop had cut short in place in {}", placed,
                  link.folder_reference);
      }
    }
    // The spawned task pushes the state and sets `startup_pushed` itself. The two lines at the end
    // serve a push that goes out at once, and a ledger that did not open.
    if (push == StartupPush::AfterCount) return spawn_count_then_push(engine);
  }
  emit_sync_state_changed(engine);
  engine.startup_pushed.store(true);
}

// Runs again about a second after it returns, so each step must be able to find its work already
// done. The order matters: links are activated before uploads resume, and pending uploads are
// taken up before the sync pass.
void tick_once(SyncEngine& engine, RunTaskState& state) {
  // A links write that failed after a change is tried again.
  if (engine.links_dirty.load()) {
    // The lock is kept during the write because persist_sync_links_locked expects its caller to
    // hold the list. This comes before the sync switch is looked at, so the retry goes on while
    // sync is off.
    if (auto links = engine.links.lock()) {
      if (auto written = persist_sync_links_locked(engine, **links); !written) {
        log::debug(kSyncLogTarget, "sync: the links file is still not written: {}", written.error());
      }
    }
  }
  if (!engine.sync_enabled.load()) {
    // True on the first tick after the switch went off, or if watchers are still there; later
    // ticks go straight to the return and send no further state changes.
    if (state.activated || has_folder_watchers(engine)) {
      log::debug(kSyncLogTarget, "sync: disabled; stopping watchers");
      stop_folder_watchers(engine);
      (void)engine.runtime.with_lock([](RuntimeTable& runtime) {
        for (auto& [folder, record] : runtime) {
          const auto kind = record.health.kind();
          // Links in Error or Issue keep that health, so the problem stays visible while sync is
          // off.
          if (kind != LinkHealth::Kind::Error && kind != LinkHealth::Kind::Issue) record.health = LinkHealth::paused();
        }
      });
      emit_sync_state_changed(engine);
      // Both flags are dropped so that switching sync on again activates the links and resumes
      // uploads from the start.
      state.activated = false;
      state.uploads_resumed = false;
    }
    return;
  }
  if (!state.activated) {
    if (sync_on_hold()) return;
    log::debug(kSyncLogTarget, "sync: enabled; activating links");
    // A start that failed keeps the receiver, so the next activation pass tries again.
    if (!state.dispatcher_started) state.dispatcher_started = start_upload_dispatcher(engine);
    bool complete = true;
    for (const SyncLink& link : copy_sync_links(engine)) {
      // A hold can be raised while links are being activated. The pass then stops, and a later
      // tick starts the list again from the top.
      if (sync_on_hold()) {
        complete = false;
        break;
      }
      ensure_folder_watchers(engine);
      // Skips what an earlier, cut-short pass finished: if a hold came after two of five links and
      // both are now Idle, the next pass begins its work at the third. Paused links are handed to
      // activate_link whatever their health.
      if (!link.paused && link_health_of(engine, link.folder_reference).kind() == LinkHealth::Kind::Idle) continue;
      activate_link(engine, link);
    }
    // The hold is asked about once more because it may have been raised during the last
    // activation, after the check in the loop.
    state.activated = complete && !sync_on_hold();
    emit_sync_state_changed(engine);
    if (!state.activated) return;
  }
  bool pause_ended = false;
  {
    // This block must end before uploads are resumed: the same lock is taken again further down,
    // and holding it here would block this thread on itself.
    auto pause = engine.session_pause.lock();
    if (!pause) return;
    if (**pause) {
      // While the pause runs, the tick ends here, with no uploads resumed and no sync pass. Once
      // its time has come the pause is cleared and remembered in `pause_ended`.
      if (clock().now_steady() < ***pause) return;
      (*pause)->reset();
      pause_ended = true;
    }
  }
  (void)engine.runtime.with_lock([](RuntimeTable& runtime) {
    for (auto& [folder, record] : runtime) {
      // Just the expired-session error is lifted, recognised by its exact text; other errors stay.
      // This runs on any tick that gets past the pause, not just the one that ended it.
      if (record.health.kind() == LinkHealth::Kind::Error && record.health.error_text() == kSessionExpiredText) {
        record.health = LinkHealth::syncing();
      }
    }
  });
  // Resuming uploads can bring on a new pause. If one is set afterwards, the tick ends before
  // watchers are restarted or a pass begins.
  if (pause_ended) {
    (void)resume_uploads_step(engine);
    // A lock poisoned since counts as no new pause: the watchers come back.
    if (engine.session_pause.with_lock([](const auto& pause) { return pause.has_value(); }).value_or(false)) return;
    if (engine.uploads_enabled.load()) restart_watchers(engine);
  }
  if (engine.uploads_enabled.load()) {
    if (sync_on_hold()) return;
    if (!state.uploads_resumed) {
      log::info(kSyncLogTarget, "sync: uploads on; resuming pending uploads and watching active links");
      state.resume_away.clear();
      // Anything but Completed leaves `uploads_resumed` false, so the next tick clears the set of
      // away links and resumes from the start. The sync pass below still runs in this tick.
      if (resume_uploads_step(engine, &state.resume_away) == ResumeOutcome::Completed) {
        ensure_folder_watchers(engine);
        state.uploads_resumed = true;
        emit_sync_state_changed(engine);
      } else {
        log::debug(kSyncLogTarget, "sync: uploads on; resume cut short, retrying next tick");
      }
    } else if (!state.resume_away.empty()) {
      // A link whose folder was away has its pending uploads resumed once the folder is
      // back, before a pass takes their creations (made before a crash) for new remote
      // files and downloads them next to the files they came from.
      const std::set<std::string> waiting = std::move(state.resume_away);
      // A moved-from set is valid but has no specified content, so it is emptied before the step
      // fills it again.
      state.resume_away.clear();
      if (resume_uploads_step(engine, &state.resume_away, &waiting) != ResumeOutcome::Completed) {
        // If the step was cut short, the whole earlier set is put back, including links it may
        // already have dealt with, so none is lost. After a completed step, the set holds what
        // that step put in it.
        state.resume_away = waiting;
      }
    }
  } else {
    // Stops the watchers once when uploads go off, and makes the next switch-on resume pending
    // uploads again. The sync pass still follows, since this switch does not stop it.
    if (state.uploads_resumed || has_folder_watchers(engine)) {
      log::info(kSyncLogTarget, "sync: uploads off; stopping watchers");
      stop_folder_watchers(engine);
      state.uploads_resumed = false;
      emit_sync_state_changed(engine);
    }
    if (sync_on_hold()) return;
  }
  run_sync_cycle(engine);
}

asio::awaitable<void> run_sync_engine(SyncEngine& engine, std::optional<LoadedSyncLinks> loaded) {
  EngineTasks& tasks = *engine.tasks;
  if (loaded) {
    // The job refers to `loaded` in this coroutine's frame, which stays valid because the join is
    // awaited before the coroutine goes on.
    auto startup = runtime::global().spawn_blocking(
        [&engine, &loaded] { run_ledger_startup(engine, *loaded, StartupPush::AfterCount); });
    (void)co_await startup.join();
  }
  RunTaskState state;
  while (!tasks.stopping.load()) {
    // The wait comes after the previous tick has ended, so a tick that takes 4 seconds puts the
    // next one about 5 seconds after its own start. Ticks never overlap.
    co_await tasks.sleeper->sleep(std::chrono::seconds(1));
    // A stop may have come during the wait; checking again keeps a new tick from starting after
    // it.
    if (tasks.stopping.load()) break;
    auto tick = runtime::global().spawn_blocking([&engine, &state] { tick_once(engine, state); });
    (void)co_await tick.join();
  }
}

void spawn_sync_engine_run(SyncEngine& engine, std::optional<LoadedSyncLinks> loaded) {
  // Counting from now on, as the start-up will (see run_ledger_startup).
  if (loaded) engine.counting_ledger.store(true);
  (void)runtime::global().spawn([](SyncEngine* owner, std::shared_ptr<EngineTasks> life,
                                   std::optional<LoadedSyncLinks> links) -> asio::awaitable<void> {
    // The token lives in the coroutine's frame until run_sync_engine returns, which covers the
    // start-up and all ticks that use the engine pointer.
    auto token = EngineTasks::enter(life);
    if (!token) co_return;
    co_await run_sync_engine(*owner, std::move(links));
  }(&engine, engine.tasks, std::move(loaded)));
}

}  // namespace tessaran::sync
