#pragma once

// The ledger statements and checks around one download: the down entry of a
// creation, the folder's own upload of it, the ignore reason, the in-progress
// mark, the finished-download writes, and the free-space floor.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sync/ledger/ledger.h"
#include "sync/ledger/ledger_entries.h"

namespace tessaran::sync {

struct UploadedCreationRow {
  std::string creation_sqid;
  std::optional<std::string> local_rel_path;
  std::optional<std::int64_t> moved_away_at;
};

inline constexpr std::int64_t kMovedAwayGraceSecs = 900;

[[nodiscard]] Result<std::optional<LedgerEntry>> load_down_entry(Ledger& ledger, std::string_view folder_reference,
                                                                 std::string_view creation_sqid);
// "done", "gone" and "evicted".
bool is_settled_down_state(std::string_view state);
bool is_ignored_entry(const std::optional<LedgerEntry>& entry);
// The upload still lies in the folder, or left it no more than 900 s ago.
bool uploaded_copy_present(const std::optional<UploadedCreationRow>& row, const std::filesystem::path& folder);
[[nodiscard]] Result<std::optional<std::string>> read_ignore_reason(Ledger& ledger, std::string_view folder_reference,
                                                                    std::string_view creation_sqid);
// The checks before a download, in one hold of the ledger lock: the down entry (a settled
// one ends it there), whether the folder's own upload of the creation is present, and,
// when the download goes ahead (`planned`, not uploaded here, not ignored), its in-progress mark.
struct DownStart {
  std::optional<LedgerEntry> entry;
  bool uploaded_here = false;
};
[[nodiscard]] Result<DownStart> start_down_entry(Ledger& ledger, std::string_view folder_reference,
                                                 std::string_view creation_sqid,
                                                 const std::optional<std::string>& file_reference,
                                                 const std::filesystem::path& folder, bool planned);
// Fewer than 1,000,000,000 free bytes; an unmeasurable volume counts as roomy.
bool volume_low_for_download(const std::filesystem::path& folder);

// Records a finished download as `state` (insert, or update of the same down entry), with
// the creation's numeric id when given (an id already stored stays otherwise). The
// downloader records "in_progress" with the place and hash before it places the file, and
// "done" once the name is durable (mark_placed_download_done).
[[nodiscard]] Result<void> upsert_downloaded_entry(Ledger& ledger, std::string_view folder_reference,
                                                   std::string_view creation_sqid, std::string_view file_reference,
                                                   std::string_view local_name, std::int64_t size, std::int64_t mtime,
                                                   std::string_view content_hash,
                                                   std::optional<std::int64_t> external_id = std::nullopt,
                                                   std::string_view state = entry_state::kDone);
// The placed download's entry, still in progress, becomes "done".
[[nodiscard]] Result<void> mark_placed_download_done(Ledger& ledger, std::string_view folder_reference,
                                                     std::string_view creation_sqid);
// How a write reaches the disk: with the next commit that syncs the log, or at once.
enum class Commit { Plain, Durable };
// Sets the down entry's state (the downloader's "failed" after a refused placement). A state
// that stands for a move on disk ("trashed") is written durably: a power cut that kept the
// move and took the row would make the file count as missing and fetch it again.
[[nodiscard]] Result<void> set_down_entry_state(Ledger& ledger, std::string_view folder_reference,
                                                std::string_view creation_sqid, std::string_view state,
                                                Commit commit = Commit::Plain);

}  // namespace tessaran::sync
