#pragma once

// Item reconciliation: one unit's remote snapshot against its ledger entries.
// What happens to each item follows from its ledger row, its local state and
// its remote place alone (decide_item); the snapshot diff gathers those states,
// applies the deletion guards and acts.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/fs/file_system.h"
#include "product_api/product_api.h"
#include "sync/ledger/ledger.h"
#include "sync/reconcile/deletion_guards.h"
#include "sync/reconcile/reconcile_engine.h"
#include "sync/transfer/creation_media.h"
#include "sync/transfer/downloader.h"

namespace tessaran::sync {

// The engine's shared download context, handed through to the downloader.
struct DownloadContext {
  NamingConventionCache names;
};

// What one pass needs besides the unit: the API and download contexts, the
// ledger, the engine seam and the file system.
struct PassContext {
  const TransferContext& api;
  DownloadContext& download;
  Ledger& ledger;
  ReconcileEngine& engine;
  fs::FileSystem& files = fs::real_file_system();
};

inline constexpr std::string_view kLikesFilterText = "does not match the selected likes filter";
inline constexpr std::string_view kStatusTagsFilterText = "does not match the selected status or tags";
inline constexpr std::string_view kCheckAgainText = "sync will check this file again after an update";

enum class RemotePlace { Here, Below, Absent };
enum class LocalFile { Unchecked, OnDisk, Missing };

// Everything known about one creation identifier of the unit.
struct ItemFacts {
  std::optional<std::string_view> state;  // of its down entry; none without one
  std::optional<std::string_view> ignore_reason;
  std::int64_t missing_count = 0;
  std::optional<std::int64_t> moved_away_at;
  bool uploaded_here = false;  // an upload of it still lies in the folder
  RemotePlace remote = RemotePlace::Absent;
  LocalFile local = LocalFile::Unchecked;
};

enum class ItemAction {
  Download,    // new: not known to the ledger, directly in the folder
  Reoffer,     // known, but offered to the downloader again
  Reset,       // present remotely: the missing streak goes back to 0
  Audit,       // present remotely: reset, and check the file is still on disk
  Requeue,     // present remotely but its file left the disk: download again
  CountMiss,   // gone remotely: one more miss
  Trash,       // gone remotely on a second pass: to the trash
  SettleGone,  // a failed download whose item left: a miss, gone at the second
  Keep,        // nothing to do
};

// Whether a down entry is offered to the downloader again.
bool reoffer_entry(std::string_view state, std::optional<std::string_view> ignore_reason, const SyncFilters& filters,
                   RemotePlace remote);
ItemAction decide_item(const ItemFacts& facts, const SyncFilters& filters, std::int64_t now);

struct DownloadTally {
  std::uint64_t downloaded = 0;
  std::uint64_t already_present = 0;
  std::uint64_t ignored = 0;
  std::uint64_t failed = 0;
};

struct SnapshotDiffSummary {
  std::uint64_t trashed = 0;
  std::uint64_t present = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t requeued = 0;
  std::uint64_t errors = 0;
  bool operator==(const SnapshotDiffSummary&) const = default;
};

// Settles one download in the ledger. The value is an error to stop on
// (SessionExpired, RateLimited, LowDiskSpace) once the entry is marked; the
// error is the recorder's own failure. The downloader's Held counts as already present.
product_api::SyncResult<std::optional<product_api::SyncError>> record_download_outcome(
    Ledger& ledger, std::string_view folder_reference, DownloadTally& tally, std::string_view creation_sqid,
    std::string_view display_name, const product_api::SyncResult<DownloadOutcome>& outcome);

product_api::SyncResult<std::vector<DownRow>> query_down_entries_by_sqid(Ledger& ledger,
                                                                         std::string_view folder_reference);

product_api::SyncResult<void> record_error_activity(Ledger& ledger, std::string_view folder_reference,
                                                    std::string_view file_name, std::string detail);
product_api::SyncResult<void> record_creation_activity(Ledger& ledger, std::string_view folder_reference,
                                                       std::string_view kind, std::string_view creation_reference,
                                                       std::string_view file_name, std::string detail);

asio::awaitable<product_api::SyncResult<SnapshotDiffSummary>> run_snapshot_diff(
    PassContext context, SyncLink unit, std::vector<product_api::SnapshotEntry> entries);

// Runs download_creation on the runtime's blocking pool (inline off the runtime).
asio::awaitable<product_api::SyncResult<DownloadOutcome>> download_on_blocking_pool(PassContext context, SyncLink unit,
                                                                                    product_api::FileItem item,
                                                                                    std::uint32_t sequence);

}  // namespace tessaran::sync
