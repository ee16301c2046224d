/*
 * Adds up the ledger's synced bytes over a link's units for the size check in reconcile_unit,
 * clamping at each step so that neither a negative sum nor a huge one can wrap the unsigned total.
 */
#include "sync/reconcile/sync_state.h"

#include <limits>

#include "base/log/log.h"
#include "sync/ledger/ledger_entries.h"
#include "sync/reconcile/down_entry_ops.h"

namespace tessaran::sync {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares with max - b because a + b itself would wrap: with b = 10, an a above max - 10 gives
  // max.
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

}  // namespace tessaran::sync
