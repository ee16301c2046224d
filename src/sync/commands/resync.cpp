/*
 * Makes one link due for an immediate check and gives its failed uploads another try. The request
 * is first resolved to the link that owns the folder; only then are the runtime record and the
 * untracked local files touched. The upload retry runs last, on the blocking pool, so the caller
 * has its answer without waiting for any transfer.
 */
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
#include "sync/engine/dispatcher.h"
#include "sync/engine/schedule.h"
#include "sync/transfer/upload_decision.h"

namespace tessaran::sync {

// Every precondition is checked again here, because the link may have been paused or removed
// between the request and the start of the task.
void requeue_failed_uploads(const framework::App& app, const std::string& folder_reference) {
  auto* engine = app.try_state<SyncEngine>();
  if (engine == nullptr || !engine->uploads_enabled.load()) return;
  auto link = engine->find_link(folder_reference);
  if (!link || link->paused) return;
  auto ledger = engine->ledger();
  if (!ledger) return;
  std::int64_t changed = 0;
  {
    // The connection lives only inside this block, so it is released before the resume below
    // starts working with the ledger.
    auto conn = sync_ledger_connection(**ledger);
    if (!conn) return;
    auto updated = ledger_execute(**conn,
                                  "UPDATE entries SET state = 'pending', updated_at = ?2 "
                                  "WHERE folder_reference = ?1 AND direction = 'up' AND state = 'failed'",
                                  Params{folder_reference, unix_now_secs()});
    // With no failed rows there is nothing to resume, and no event is sent.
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
  // A folder without a recorded owner stands for itself; find_link then decides whether it is a
  // link.
  const std::string owner = lookup_folder_owner(engine, folder_reference).value_or(folder_reference);
  if (engine.links.is_poisoned()) return fail(std::string(kEngineUnavailableText));
  auto link = engine.find_link(owner);
  if (!link) return fail(std::string(kLinkGoneText));
  if (link->paused || folder_runtime_state(engine, owner) == 1) return false;
  const bool requested = engine.runtime.with_lock([&](RuntimeTable& runtime) {
    LinkRuntime& record = link_runtime_entry(runtime, owner);
    // Setting the due time to now replaces whatever wait was scheduled.
    record.check_at = clock().now_steady();
    record.schedule_state = ScheduleState::RecheckRequested;
  });
  if (!requested) return fail(std::string(kEngineUnavailableText));
  touch_link_runtime(engine, owner);
  rescan_untracked_local_files(engine, owner);
  emit_sync_state_changed(engine);
  // The owning link's failures for a mirrored folder too: a true answer always starts work.
  // The task holds the application, and with it the engine, until it ends.
  (void)runtime::global().spawn_blocking([app, owner] { requeue_failed_uploads(app, owner); });
  return true;
}

}  // namespace tessaran::sync
