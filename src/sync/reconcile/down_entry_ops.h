#pragma once

// Small ledger operations on download entries that the passes and eviction
// share: the re-offer of evicted entries, the link's rescan generation, the
// presence of an uploaded creation, activity rows, and the eviction order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/file_system.h"
#include "base/result.h"
#include "sync/ledger/ledger_activity.h"
#include "sync/reconcile/reconcile_engine.h"

namespace tessaran::sync {

inline constexpr std::string_view kSyncLogTarget = "tessaran_desktop_lib::sync";

// "+"? then decimal digits, within 64 bits; anything else is unreadable.
std::optional<std::uint64_t> parse_rescan_generation(std::string_view text);

// Forgets the evicted down entries of the link and its owned subfolders, raises
// the link's rescan generation and clears their watermarks, in one transaction.
// Gives the number of entries forgotten.
[[nodiscard]] Result<std::uint64_t> reoffer_evicted_entries(ReconcileEngine& engine, Ledger& ledger,
                                                            std::string_view link_reference);

// An up entry of the folder with a creation identifier, as the snapshot diff reads it.
struct UploadedEntryRow {
  std::string creation_sqid;
  std::optional<std::string> local_rel_path;
  std::optional<std::int64_t> moved_away_at;
};

// The upload's file is still a regular file in `folder`, or it moved away at or
// after `cutoff`.
bool entry_local_presence(const UploadedEntryRow& row, const std::string& folder, std::int64_t cutoff,
                          fs::FileSystem& files = fs::real_file_system());

ActivityRow new_activity_row(std::string_view folder_reference, std::string_view kind, std::string_view file_name,
                             std::optional<std::string> detail);

// An eviction candidate.
struct EvictionCandidate {
  std::optional<std::int64_t> created;   // created_at when above 0
  std::optional<std::int64_t> modified;  // mtime when above 0
  std::string creation_sqid;
};
// True when `a` is evicted before `b`: by created, else modified, else 0; then identifier bytes.
bool compare_ledger_entries(const EvictionCandidate& a, const EvictionCandidate& b);

}  // namespace tessaran::sync
