/*
 * Lets reconciliation tests run without a real engine: answers come from public fields the test
 * fills in, and calls that report something are recorded in other fields for the test to read.
 * Unit and runtime changes are written back, so later calls see them. The mutex covers the
 * activity counter alone; the other fields need the test to keep threads apart.
 */
#pragma once

// A recording stand-in for the sync engine's side of reconciliation.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sync/reconcile/reconcile_engine.h"

namespace tessaran::sync::testing {

class FakeEngine final : public ReconcileEngine {
 public:
  std::vector<SyncLink> links() override { return link_list; }
  bool sync_enabled() override { return enabled; }
  bool uploads_enabled() override { return uploads; }
  Ledger* opened_ledger() override { return ledger; }
  // A link with no entry in units stands for itself. An entry that exists is returned as it is,
  // even when empty.
  std::vector<SyncLink> expand_link_units(const SyncLink& link) override {
    auto it = units.find(link.folder_reference);
    if (it == units.end()) return {link};
    return it->second;
  }
  std::map<std::string, std::string> snapshot_subtree_owners() override { return owners; }
  // Removes the unit but keeps the link's entry. After the last unit is dropped, expand_link_units
  // returns an empty list rather than the link itself. Lists handed out earlier are copies and do
  // not change.
  void drop_unit(const std::string& link_reference, const std::string& unit_reference) override {
    auto it = units.find(link_reference);
    if (it == units.end()) return;
    std::erase_if(it->second, [&](const SyncLink& unit) { return unit.folder_reference == unit_reference; });
  }
  std::optional<RuntimeView> runtime_view(const std::string& folder_reference) override {
    auto it = runtime.find(folder_reference);
    if (it == runtime.end()) return std::nullopt;
    return it->second;
  }
  void set_runtime_health(const std::string& folder_reference, LinkHealth health) override {
    // Creates the runtime entry if there is none, so runtime_view returns a value for this folder
    // from then on.
    runtime[folder_reference].health = std::move(health);
  }
  void touch_link_runtime(const std::string& folder_reference) override { touched.push_back(folder_reference); }
  void emit_sync_activity() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++activity_events;
  }
  // Records the error and hands it back unchanged, so the caller goes on with the error it passed
  // in.
  product_api::SyncError handle_link_sync_error(const std::string& link_reference,
                                                const product_api::SyncError& error) override {
    handled.emplace_back(link_reference, error);
    return error;
  }
  FolderReachability link_folder_reachability(const std::string&, const std::optional<std::string>&) override {
    return reachability;
  }
  bool volume_root_candidate(const std::string&) override { return root_candidate; }

  std::vector<SyncLink> link_list;
  bool enabled = true;
  bool uploads = true;
  // Null until the test sets it; the fake does not own the ledger.
  Ledger* ledger = nullptr;
  std::map<std::string, std::vector<SyncLink>> units;
  std::map<std::string, std::string> owners;
  std::map<std::string, RuntimeView> runtime;
  std::vector<std::string> touched;
  std::vector<std::pair<std::string, product_api::SyncError>> handled;
  FolderReachability reachability = FolderReachability::Present;
  bool root_candidate = false;
  std::mutex mutex;
  int activity_events = 0;  // guarded by mutex
};

}  // namespace tessaran::sync::testing
