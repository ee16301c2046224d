#pragma once

// The link totals unit reconciliation and eviction reuse (the state the pages and the tray
// see is built by the engine, build_sync_web_state). Nothing here writes or fails: a
// failing part counts as 0.

#include <cstdint>

#include "sync/reconcile/reconcile_engine.h"

namespace tessaran::sync {

// Sums over the link's units (as the engine expands them).
std::uint64_t link_synced_bytes(ReconcileEngine& engine, Ledger& ledger, const SyncLink& link);
std::uint64_t count_evicted_entries(ReconcileEngine& engine, Ledger& ledger, const SyncLink& link);

}  // namespace tessaran::sync
