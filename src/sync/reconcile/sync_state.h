#pragma once

// The sync state as the pages and the tray see it, and the link totals other
// steps reuse. Nothing here writes or fails: a failing part counts as 0.

#include <cstdint>

#include "sync/reconcile/reconcile_engine.h"

namespace tessaran::sync {

SyncWebState sync_ledger_counts(ReconcileEngine& engine);

// Sums over the link's units (as the engine expands them).
std::uint64_t link_synced_bytes(ReconcileEngine& engine, Ledger& ledger, const SyncLink& link);
std::uint64_t count_evicted_entries(ReconcileEngine& engine, Ledger& ledger, const SyncLink& link);

}  // namespace tessaran::sync
