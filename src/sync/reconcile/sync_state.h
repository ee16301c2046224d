#pragma once

// The sync state as the pages and the tray see it, and the link totals other
// steps reuse. Nothing here writes or fails: a failing part counts as 0.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sync/reconcile/reconcile_engine.h"

namespace tessaran::sync {

SyncWebState sync_ledger_counts(ReconcileEngine& engine);

// Sums over the link's units (as the engine expands them).
std::uint64_t link_synced_bytes(ReconcileEngine& engine, Ledger& ledger, const SyncLink& link);
std::uint64_t count_evicted_entries(ReconcileEngine& engine, Ledger& ledger, const SyncLink& link);

// A link whose local folder is not an existing directory and equals, contains or
// lies inside `candidate` (by normalized components); `skip` is left out.
bool link_overlaps_path(const std::optional<std::string>& skip, const std::vector<std::string>& candidate,
                        const SyncLink& link);
std::vector<std::string> stale_overlapping_link_references(const std::vector<SyncLink>& links,
                                                           const std::filesystem::path& candidate,
                                                           const std::optional<std::string>& skip);

}  // namespace tessaran::sync
