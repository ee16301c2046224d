#pragma once

// The link total unit reconciliation checks a size limit against (the state the pages and
// the tray see is built by the engine, build_sync_web_state, from the counts it reads once
// per folder). Nothing here writes or fails: a failing part counts as 0.

#include <cstdint>

#include "sync/reconcile/reconcile_engine.h"

namespace tessaran::sync {

// Sums over the link's units (as the engine expands them).
std::uint64_t link_synced_bytes(ReconcileEngine& engine, Ledger& ledger, const SyncLink& link);

}  // namespace tessaran::sync
