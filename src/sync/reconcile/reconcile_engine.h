#pragma once

// What reconciliation needs of the sync engine, as one small interface: the
// link list and unit table, the runtime records, the activity event, the link
// error handling and the folder reachability test. The engine implements it;
// tests use a recording fake. Also the plain status records that the state
// snapshot fills for the pages and the tray.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "product_api/product_api.h"
#include "sync/ledger/ledger.h"
#include "sync/transfer/link_status.h"
#include "sync/transfer/transfer_records.h"

namespace tessaran::sync {

struct SyncWebState {
  bool flag_enabled = false;
  bool uploads_enabled = false;
  std::vector<LinkStatus> links;
  std::vector<std::string> mirrored_folder_references;
  std::map<std::string, std::string> mirrored_folder_owners;  // subfolder -> owning link
};

// What a runtime record tells the snapshot.
struct RuntimeView {
  LinkHealth health;
  std::uint64_t downloaded = 0;
  std::uint64_t uploaded = 0;
  std::uint64_t ignored = 0;
};

class ReconcileEngine {
 public:
  virtual ~ReconcileEngine() = default;

  // Copies; an unavailable (poisoned) table gives an empty one.
  virtual std::vector<SyncLink> links() = 0;
  virtual bool sync_enabled() = 0;
  virtual bool uploads_enabled() = 0;
  // The ledger when it was opened in this run, else nullptr (never opens it).
  virtual Ledger* opened_ledger() = 0;
  // The link's unit links, or the link itself.
  virtual std::vector<SyncLink> expand_link_units(const SyncLink& link) = 0;
  virtual std::map<std::string, std::string> snapshot_subtree_owners() = 0;
  // Removes the unit from the link's planned units (the others keep their order).
  virtual void drop_unit(const std::string& link_reference, const std::string& unit_reference) = 0;

  // The folder's runtime record, when there is one.
  virtual std::optional<RuntimeView> runtime_view(const std::string& folder_reference) = 0;
  // Finds or creates the record and sets its health.
  virtual void set_runtime_health(const std::string& folder_reference, LinkHealth health) = 0;
  virtual void touch_link_runtime(const std::string& folder_reference) = 0;

  virtual void emit_sync_activity() = 0;
  // Applies a unit's error to its link; gives the error it applied.
  virtual product_api::SyncError handle_link_sync_error(const std::string& link_reference,
                                                        const product_api::SyncError& error) = 0;

  virtual FolderReachability link_folder_reachability(const std::string& local_path,
                                                      const std::optional<std::string>& volume_root) = 0;
  virtual bool volume_root_candidate(const std::string& path) = 0;
};

}  // namespace tessaran::sync
