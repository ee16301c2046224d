#include "sync/commands/resync.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/log/log.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "sync/commands/link_ops.h"
#include "sync/engine/folder_watcher.h"
#include "sync/engine/schedule.h"
#include "sync/transfer/upload_decision.h"

namespace tessaran::sync {

Result<std::unordered_set<std::string>> query_tracked_local_paths(Ledger& ledger, const std::string& folder_reference) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail("Could not query tracked paths: " + conn.error());
  auto rows = sqlite::query_rows<std::string>(
      **conn,
      "SELECT local_rel_path FROM entries WHERE folder_reference = ?1 AND local_rel_path IS NOT NULL "
      "AND (state IN ('done', 'pending', 'in_progress', 'evicted') OR (direction = 'up' AND state = 'failed'))",
      Params{folder_reference}, [](const sqlite::Statement& row) { return sqlite::row_get_text(row, 0); });
  if (!rows) return fail("Could not read tracked paths: " + rows.error());
  return std::unordered_set<std::string>(rows->begin(), rows->end());
}

void rescan_untracked_local_files(SyncEngine& engine, const std::string& folder_reference) {
  namespace stdfs = std::filesystem;
  if (!engine.uploads_enabled.load()) return;
  Ledger* ledger = engine.ledger_slot.get();
  if (ledger == nullptr) return;
  auto link = engine.find_link(folder_reference);
  if (!link) return;
  auto tracked = query_tracked_local_paths(*ledger, folder_reference);
  const std::unordered_set<std::string> known = tracked ? std::move(*tracked) : std::unordered_set<std::string>{};

  std::vector<std::string> names;
  std::error_code error;
  stdfs::directory_iterator listing(stdfs::path(link->local_path), error);
  for (; !error && listing != stdfs::directory_iterator(); listing.increment(error)) {
    const stdfs::path name = listing->path().filename();
    if (is_ignored_sync_name(name)) continue;
    std::error_code status_error;
    // Not followed: a symbolic link is neither offered nor looked through.
    const auto status = listing->symlink_status(status_error);
    if (status_error || stdfs::is_directory(status) || stdfs::is_symlink(status)) continue;
    names.push_back(utf8::to_valid_lossy(name.native()));
  }
  std::sort(names.begin(), names.end());
  std::erase_if(names, [&](const std::string& name) { return known.contains(name); });
  if (names.empty()) return;
  log::info(kSyncLogTarget, "sync: sync now on {}: offering {} local file(s) not in the project", folder_reference,
            names.size());
  for (const std::string& name : names) {
    (void)engine.watch_sender.send(WatchMessage{folder_reference, stdfs::path(name), WatchKind::Changed});
  }
}

void requeue_failed_uploads(const framework::App& app, const std::string& folder_reference) {
  auto* engine = app.try_state<SyncEngine>();
  if (engine == nullptr || !engine->uploads_enabled.load()) return;
  auto link = engine->find_link(folder_reference);
  if (!link || link->paused) return;
  auto ledger = engine->ledger();
  if (!ledger) return;
  std::int64_t changed = 0;
  {
    auto conn = sync_ledger_connection(**ledger);
    if (!conn) return;
    auto updated = ledger_execute(**conn,
                                  "UPDATE entries SET state = 'pending', updated_at = ?2 "
                                  "WHERE folder_reference = ?1 AND direction = 'up' AND state = 'failed'",
                                  Params{folder_reference, unix_now_secs()});
    if (!updated || *updated == 0) return;
    changed = *updated;
  }
  log::info(kSyncLogTarget, "sync: sync now on {}: retrying {} failed upload(s)", folder_reference, changed);
  auto resumed =
      block_on_upload(resume_pending_uploads(engine->services.transfer, **ledger, *link, *engine->services.files));
  if (!resumed) (void)handle_link_sync_error(*engine, folder_reference, resumed.error());
  emit_sync_activity(*engine, **ledger);
  emit_sync_state_changed(*engine);
}

Result<bool> resync_sync_link(const framework::App& app, const std::string& folder_reference) {
  auto engine_or = engine_guard_or_error(app);
  if (!engine_or) return fail(engine_or.error());
  SyncEngine& engine = **engine_or;
  if (!engine.sync_enabled.load()) return fail(std::string(kSyncDisabledText));
  const std::string owner = lookup_folder_owner(engine, folder_reference).value_or(folder_reference);
  auto link = engine.find_link(owner);
  if (!link) return fail(std::string(kLinkGoneText));
  if (link->paused || folder_runtime_state(engine, owner) == 1) return false;
  (void)engine.runtime.with_lock([&](RuntimeTable& runtime) {
    LinkRuntime& record = link_runtime_entry(runtime, owner);
    record.check_at = clock().now_steady();
    record.schedule_state = ScheduleState::RecheckRequested;
  });
  touch_link_runtime(engine, owner);
  rescan_untracked_local_files(engine, owner);
  emit_sync_state_changed(engine);
  // The owning link's failures for a mirrored folder too: a true answer always starts work.
  // The task holds the application, and with it the engine, until it ends.
  (void)runtime::global().spawn_blocking([app, owner] { requeue_failed_uploads(app, owner); });
  return true;
}

}  // namespace tessaran::sync
