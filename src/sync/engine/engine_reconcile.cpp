/*
 * Connects the engine to the unit passes that reconcile its links. The seam gives a pass its view
 * of the engine and forwards its calls to the engine's own functions, holding nothing but a
 * reference to that engine. reconcile_link_units turns a check mode into a pass request and blocks
 * until the pass has ended. use_engine_reconciliation stores callbacks in the engine's services,
 * so code holding just those services can start an initial listing or a re-offer; it has to run
 * before they are needed.
 */
#include "sync/engine/engine_reconcile.h"

#include <algorithm>

#include "base/log/log.h"
#include "base/runtime.h"
#include "sync/engine/reachability.h"
#include "sync/reconcile/unit_reconcile.h"

namespace tessaran::sync {

std::vector<SyncLink> EngineReconcileSeam::links() { return copy_sync_links(engine_); }
bool EngineReconcileSeam::sync_enabled() { return engine_.sync_enabled.load(); }
bool EngineReconcileSeam::uploads_enabled() { return engine_.uploads_enabled.load(); }
Ledger* EngineReconcileSeam::opened_ledger() { return engine_.ledger_slot.get(); }
std::vector<SyncLink> EngineReconcileSeam::expand_link_units(const SyncLink& link) {
  return sync::expand_link_units(engine_.units, link);
}
std::map<std::string, std::string> EngineReconcileSeam::snapshot_subtree_owners() {
  return sync::snapshot_subtree_owners(engine_);
}
// An unknown link is left alone. When the last unit goes, the link's key stays in the table with
// an empty list.
void EngineReconcileSeam::drop_unit(const std::string& link_reference, const std::string& unit_reference) {
  (void)engine_.units.with_lock([&](std::map<std::string, std::vector<SyncLink>>& units) {
    auto found = units.find(link_reference);
    if (found == units.end()) return;
    std::erase_if(found->second, [&](const SyncLink& unit) { return unit.folder_reference == unit_reference; });
  });
}
std::optional<RuntimeView> EngineReconcileSeam::runtime_view(const std::string& folder_reference) {
  return engine_.runtime
      .with_lock([&](const RuntimeTable& runtime) -> std::optional<RuntimeView> {
        auto found = runtime.find(folder_reference);
        if (found == runtime.end()) return std::nullopt;
        // The four fields are copied while the lock is held, so the caller keeps no reference into
        // the table. The value_or below folds a lock that gave no result into the same empty
        // answer as an unknown folder.
        return RuntimeView{found->second.health, found->second.downloaded, found->second.uploaded,
                           found->second.ignored};
      })
      .value_or(std::nullopt);
}
void EngineReconcileSeam::set_runtime_health(const std::string& folder_reference, LinkHealth health) {
  update_link_runtime(engine_, folder_reference, std::move(health));
}
void EngineReconcileSeam::touch_link_runtime(const std::string& folder_reference) {
  sync::touch_link_runtime(engine_, folder_reference);
}
void EngineReconcileSeam::emit_sync_activity() {
  // Without an opened ledger there is nothing to report from, so the call does nothing.
  if (Ledger* ledger = engine_.ledger_slot.get()) sync::emit_sync_activity(engine_, *ledger);
}
product_api::SyncError EngineReconcileSeam::handle_link_sync_error(const std::string& link_reference,
                                                                   const product_api::SyncError& error) {
  return sync::handle_link_sync_error(engine_, link_reference, error);
}
FolderReachability EngineReconcileSeam::link_folder_reachability(const std::string& local_path,
                                                                 const std::optional<std::string>& volume_root) {
  std::optional<std::filesystem::path> root;
  if (volume_root) root = *volume_root;
  return sync::link_folder_reachability(local_path, root, *engine_.services.volume_probe);
}
bool EngineReconcileSeam::volume_root_candidate(const std::string& path) {
  return sync::volume_root_candidate(path, *engine_.services.volume_probe);
}

bool reconcile_link_units(SyncEngine& engine, Ledger& ledger, const SyncLink& link, const std::vector<SyncLink>& units,
                          CheckMode mode, std::uint64_t rescan_generation, bool skip_downloads,
                          std::optional<std::vector<product_api::SnapshotEntry>> snapshot,
                          std::map<std::string, std::string> remote_paths) {
  // The seam and the download context are locals of this call, so the pass must not outlive it;
  // the blocking wait below sees to that.
  EngineReconcileSeam seam(engine);
  DownloadContext download;
  // The request starts out as the Initial case, and the switch changes just what differs. An empty
  // unit list means the link is its own single unit.
  UnitPassRequest request{
      .mode = InitialListing{rescan_generation},
      .context = PassContext{engine.services.transfer, download, ledger, seam, *engine.services.files},
      .link = link,
      .units = units.empty() ? std::vector<SyncLink>{link} : units,
      .skip_downloads = skip_downloads};
  // An activation tells once, at its end, and shows a gone sub-folder as its issue; the
  // cycle's checks tell after each unit, and a light check drops a sub-folder that is gone.
  switch (mode) {
    case CheckMode::Initial:
      break;
    case CheckMode::Light:
      request.mode = IncrementalListing{rescan_generation};
      request.emit_after_each_unit = true;
      request.drop_gone_units = true;
      break;
    case CheckMode::Full:
      // Only a full check uses the snapshot and the remote paths, and it leaves the rescan
      // generation unused.
      request.mode = SnapshotDiff{std::move(snapshot), std::move(remote_paths)};
      request.emit_after_each_unit = true;
      break;
  }
  auto joined = runtime::global().block_on(reconcile_unit(std::move(request)));
  // An error here means the pass itself broke off, not that a unit failed, so it is logged here
  // and counts as a failure.
  if (!joined) {
    log::warn(kSyncLogTarget, "sync: the pass over {} ended early: {}", link.folder_reference, joined.error().message);
    return false;
  }
  // The pass answers whether a unit failed.
  return !*joined;
}

void use_engine_reconciliation(SyncEngine& engine) {
  // The callbacks keep a reference to the engine, so they must not be copied to anything that
  // outlives it. The pass's result is dropped because a failed unit's error has already been
  // applied to the link.
  engine.services.reconcile_initial_listing = [&engine](Ledger& ledger, const SyncLink& link,
                                                        const std::vector<SyncLink>& units,
                                                        std::uint64_t rescan_generation, bool skip_downloads) {
    (void)reconcile_link_units(engine, ledger, link, units, CheckMode::Initial, rescan_generation, skip_downloads);
  };
  engine.services.reoffer_evicted_entries = [&engine](const std::string& folder_reference) -> Result<void> {
    auto ledger = engine.ledger();
    if (!ledger) return fail(ledger.error());
    EngineReconcileSeam seam(engine);
    auto reoffered = reoffer_evicted_entries(seam, **ledger, folder_reference);
    if (!reoffered) return fail(reoffered.error());
    // The link's runtime is touched only when at least one entry was offered again; a count of
    // zero still succeeds.
    if (*reoffered > 0) touch_link_runtime(engine, folder_reference);
    return {};
  };
}

}  // namespace tessaran::sync
