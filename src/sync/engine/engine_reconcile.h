#pragma once

// The engine's side of reconciliation: the seam the unit passes call back through,
// and the passes the engine runs (the full listing at activation, the light and full
// checks of the sync pass, the re-offer of evicted entries).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "product_api/product_api.h"
#include "sync/engine/engine.h"

namespace tessaran::sync {

class EngineReconcileSeam final : public ReconcileEngine {
 public:
  explicit EngineReconcileSeam(SyncEngine& engine) : engine_(engine) {}

  std::vector<SyncLink> links() override;
  bool sync_enabled() override;
  bool uploads_enabled() override;
  Ledger* opened_ledger() override;
  std::vector<SyncLink> expand_link_units(const SyncLink& link) override;
  std::map<std::string, std::string> snapshot_subtree_owners() override;
  void drop_unit(const std::string& link_reference, const std::string& unit_reference) override;
  std::optional<RuntimeView> runtime_view(const std::string& folder_reference) override;
  void set_runtime_health(const std::string& folder_reference, LinkHealth health) override;
  void touch_link_runtime(const std::string& folder_reference) override;
  void emit_sync_activity() override;
  product_api::SyncError handle_link_sync_error(const std::string& link_reference,
                                                const product_api::SyncError& error) override;
  FolderReachability link_folder_reachability(const std::string& local_path,
                                              const std::optional<std::string>& volume_root) override;
  bool volume_root_candidate(const std::string& path) override;

 private:
  SyncEngine& engine_;
};

enum class CheckMode { Initial, Light, Full };

// One unit pass over the link's units, run to its end on the calling (non-worker)
// thread. Gives false when a unit failed (the error was applied to the link).
bool reconcile_link_units(SyncEngine& engine, Ledger& ledger, const SyncLink& link, const std::vector<SyncLink>& units,
                          CheckMode mode, std::uint64_t rescan_generation, bool skip_downloads,
                          std::optional<std::vector<product_api::SnapshotEntry>> snapshot = std::nullopt,
                          std::map<std::string, std::string> remote_paths = {});

// Fills the engine's reconciliation services (the full listing at activation and the
// re-offer of evicted entries) with the passes above.
void use_engine_reconciliation(SyncEngine& engine);

}  // namespace tessaran::sync
