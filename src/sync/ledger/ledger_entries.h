#pragma once

// Reads over one folder's ledger entries: pending uploads, downloaded entries,
// and the counts and sums the status displays use.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/ledger/ledger.h"

namespace tessaran::sync {

// Entry states, as stored in `entries.state`.
namespace entry_state {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kInProgress = "in_progress";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kEvicted = "evicted";
inline constexpr std::string_view kIgnored = "ignored";
inline constexpr std::string_view kGone = "gone";
inline constexpr std::string_view kTrashed = "trashed";
}  // namespace entry_state

// One whole `entries` row, read from the columns below in their order.
struct LedgerEntry {
  std::int64_t id = 0;
  std::string folder_reference;
  std::optional<std::string> file_reference;
  std::optional<std::string> creation_sqid;
  std::optional<std::string> local_rel_path;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> mtime;
  std::optional<std::string> content_hash;
  std::string state;
  std::int64_t missing_count = 0;
  std::optional<std::int64_t> last_seen_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

inline constexpr std::string_view kLedgerEntryColumns =
    "id, folder_reference, file_reference, creation_sqid, local_rel_path, size, mtime, content_hash, state, "
    "missing_count, last_seen_at, created_at, updated_at";

// One row of a query of kLedgerEntryColumns; the first column that cannot be read fails it.
[[nodiscard]] Result<LedgerEntry> read_ledger_entry(const sqlite::Statement& row);

struct PendingUploadRow {
  std::int64_t id = 0;
  std::string folder_reference;
  std::string family_uuid;
  std::optional<std::string> creation_sqid;
  std::optional<std::string> local_rel_path;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> mtime;
  std::optional<std::string> content_hash;
  std::string state;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// A `done` down entry: the columns of LedgerEntry, its creation always known.
struct DownloadedEntryRow {
  std::int64_t id = 0;
  std::string folder_reference;
  std::optional<std::string> file_reference;
  std::string creation_sqid;
  std::optional<std::string> local_rel_path;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> mtime;
  std::optional<std::string> content_hash;
  std::string state;
  std::int64_t missing_count = 0;
  std::optional<std::int64_t> last_seen_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// Up entries in `pending` or `in_progress`, oldest first.
[[nodiscard]] Result<std::vector<PendingUploadRow>> query_pending_uploads(Ledger& ledger,
                                                                          std::string_view folder_reference);
// Down entries in `done`, by created_at then id, oldest first.
[[nodiscard]] Result<std::vector<DownloadedEntryRow>> query_downloaded_entries(Ledger& ledger,
                                                                               std::string_view folder_reference);
// Where each `done` down entry of the folder lives, in no particular order: the two
// columns a presence check needs, so a large folder is read without sorting its rows,
// handed to `visit` as they are read, copying nothing: the views last for the call only.
using DownloadedPathVisitor =
    std::function<void(std::string_view creation_sqid, std::optional<std::string_view> local_rel_path)>;
[[nodiscard]] Result<void> visit_downloaded_paths(Ledger& ledger, std::string_view folder_reference,
                                                  const DownloadedPathVisitor& visit);
// Bytes of the folder's `done` down entries (never negative). These two read the kept counts.
[[nodiscard]] Result<std::int64_t> sum_synced_bytes(Ledger& ledger, std::string_view folder_reference);
[[nodiscard]] Result<std::int64_t> count_evicted_entries(Ledger& ledger, std::string_view folder_reference);
// Downloaded files the last check missed remotely: their removal waits for the next one.
[[nodiscard]] Result<std::int64_t> count_removals_waiting(Ledger& ledger, std::string_view folder_reference);

[[nodiscard]] Result<LinkCounts> query_link_counts(Ledger& ledger, std::string_view folder_reference);
// The same on a connection the caller holds: counting the folder first when
// `count_if_new` (as query_link_counts), else only what is counted (zeros for a folder
// not counted whole yet).
[[nodiscard]] Result<LinkCounts> read_link_counts(sqlite::Connection& conn, std::string_view folder_reference,
                                                  bool count_if_new);

// Keeps each folder's counts as rows are inserted, changed or removed on `conn`, in
// memory and in step with commits and rollbacks, from the first time the folder is
// counted whole. The ledger runs it when it opens, before anyone else can reach the
// connection; it reads no entry, so opening stays quick however big the ledger is.
// Gives whether it keeps them (a file without the columns it follows is left alone).
[[nodiscard]] Result<bool> keep_link_counts(sqlite::Connection& conn);
// The kept figures of every folder counted whole, on a connection keep_link_counts prepared.
[[nodiscard]] Result<CountedFolders> read_counted_folders(sqlite::Connection& conn);
// Counts every folder not counted yet, one folder per hold of the ledger lock; run once
// after start-up, off the main thread. query_link_counts before it reaches a folder
// counts that folder itself. Gives how many folders it looked at.
[[nodiscard]] Result<std::size_t> count_ledger_folders(Ledger& ledger);

}  // namespace tessaran::sync
