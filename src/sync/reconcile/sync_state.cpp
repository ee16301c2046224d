#include "sync/reconcile/sync_state.h"

#include <limits>
#include <set>

#include "base/log/log.h"
#include "sync/ledger/ledger_entries.h"
#include "sync/local/volume_space.h"
#include "sync/reconcile/down_entry_ops.h"

namespace tessaran::sync {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

}  // namespace

std::uint64_t link_synced_bytes(ReconcileEngine& engine, Ledger& ledger, const SyncLink& link) {
  std::uint64_t total = 0;
  for (const SyncLink& unit : engine.expand_link_units(link)) {
    auto sum = sum_synced_bytes(ledger, unit.folder_reference);
    if (!sum) {
      log::warn(kSyncLogTarget, "sync: could not read the synced bytes of {}: {}", unit.folder_reference, sum.error());
      continue;
    }
    total = saturating_add(total, non_negative(*sum));
  }
  return total;
}

std::uint64_t count_evicted_entries(ReconcileEngine& engine, Ledger& ledger, const SyncLink& link) {
  std::uint64_t total = 0;
  for (const SyncLink& unit : engine.expand_link_units(link)) {
    auto count = sync::count_evicted_entries(ledger, unit.folder_reference);
    if (!count) {
      log::warn(kSyncLogTarget, "sync: could not count the evicted files of {}: {}", unit.folder_reference,
                count.error());
      continue;
    }
    total = saturating_add(total, non_negative(*count));
  }
  return total;
}

SyncWebState sync_ledger_counts(ReconcileEngine& engine) {
  SyncWebState state;
  const std::vector<SyncLink> links = engine.links();
  Ledger* ledger = engine.opened_ledger();
  const bool uploads = engine.uploads_enabled();
  for (const SyncLink& link : links) {
    LinkStatus status;
    status.link = link;
    if (auto runtime = engine.runtime_view(link.folder_reference)) {
      status.health = runtime->health;
      status.downloaded = runtime->downloaded;
      status.uploaded = runtime->uploaded;
      status.ignored = runtime->ignored;
    } else {
      status.health = link.paused ? LinkHealth::paused() : LinkHealth::starting();
    }
    if (uploads && ledger != nullptr) {
      if (auto pending = query_pending_uploads(*ledger, link.folder_reference)) status.pending = pending->size();
    }
    if (ledger != nullptr) {
      status.synced_bytes = link_synced_bytes(engine, *ledger, link);
      std::set<std::string> counted;
      const auto count_failed = [&](const std::string& folder) {
        counted.insert(folder);
        auto failed = count_failed_downloads(*ledger, folder);
        if (!failed) {
          log::warn(kSyncLogTarget, "sync: could not count the failed downloads of {}: {}", folder, failed.error());
          return;
        }
        status.failed = saturating_add(status.failed, non_negative(*failed));
      };
      for (const SyncLink& unit : engine.expand_link_units(link)) count_failed(unit.folder_reference);
      if (link.recursive) {
        for (const auto& [subfolder, owner] : engine.snapshot_subtree_owners()) {
          if (owner == link.folder_reference && !counted.contains(subfolder)) count_failed(subfolder);
        }
      }
      status.evicted = count_evicted_entries(engine, *ledger, link);
    }
    if (auto space = measure_volume_space(link.local_path)) {
      status.volume_free_bytes = space->free_bytes;
      status.volume_total_bytes = space->total_bytes;
    } else {
      log::warn(kSyncLogTarget, "sync: could not read the volume usage of {}: {}", link.local_path, space.error());
    }
    state.links.push_back(std::move(status));
  }
  state.flag_enabled = engine.sync_enabled();
  state.uploads_enabled = uploads;
  state.mirrored_folder_owners = engine.snapshot_subtree_owners();
  for (const auto& [subfolder, owner] : engine.snapshot_subtree_owners()) {
    state.mirrored_folder_references.push_back(subfolder);
  }
  return state;
}

}  // namespace tessaran::sync
