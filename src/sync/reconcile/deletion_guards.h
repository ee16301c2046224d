#pragma once

// What stands between a remote disappearance and the user's files: the missing
// streak of each down entry, the mass-missing guard, the disk audit, and the
// move of a local file into the folder's dated trash.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/fs/file_system.h"
#include "product_api/product_api.h"
#include "sync/ledger/ledger.h"
#include "sync/reconcile/name_index.h"
#include "sync/reconcile/reconcile_engine.h"
#include "sync/transfer/down_entries.h"

namespace tessaran::sync {

inline constexpr std::string_view kReconcilerLogTarget = "tessaran_desktop_lib::sync::reconciler";
inline constexpr std::size_t kMassMissingFloor = 25;
inline constexpr std::uint32_t kMassMissingPassesToBelieve = 3;

// Sets missing_count to 0 for each identifier's down entry that is not at 0
// already. One transaction; an error keeps what was done before it.
product_api::SyncResult<void> reset_missing_counts(Ledger& ledger, std::string_view folder_reference,
                                                   const std::vector<std::string>& identifiers);
// Counts a miss for each identifier's failed down entry; gone at the second.
product_api::SyncResult<void> settle_failed_as_gone(Ledger& ledger, std::string_view folder_reference,
                                                    const std::vector<std::string>& identifiers);
// Counts a miss for each identifier's done down entry; gives those now missed twice or more.
product_api::SyncResult<std::vector<LedgerEntry>> bump_missing_done_entries(
    Ledger& ledger, std::string_view folder_reference, const std::vector<std::string>& identifiers);

struct MassMissingClear {};
struct MassMissingBlocked {
  std::string message;
  bool fresh = false;
};
struct MassMissingConfirmed {};
using MassMissingVerdict = std::variant<MassMissingClear, MassMissingBlocked, MassMissingConfirmed>;

// "<16 hex digits>:<count>" of the sorted identifiers (64-bit FNV-1a, 0xFF after each).
std::string missing_fingerprint(std::vector<std::string> identifiers);

product_api::SyncResult<MassMissingVerdict> mass_missing_guard(Ledger& ledger, std::string_view folder_reference,
                                                               std::size_t present_count,
                                                               const std::vector<std::string>& missing,
                                                               const std::vector<std::string>& failed_gone);

// One down entry as the snapshot diff reads it.
struct DownRow {
  std::string creation_sqid;
  std::string state;
  std::optional<std::string> local_rel_path;
  std::optional<std::string> ignore_reason;
};

struct AuditNothing {};
struct AuditMissing {
  std::vector<std::string> identifiers;
};
struct AuditRefused {
  std::string message;
};
using DiskAudit = std::variant<AuditNothing, AuditMissing, AuditRefused>;

// The audit of files whose paths the caller already holds (views into its rows).
struct AuditedFile {
  std::string_view identifier;
  std::string_view local_rel_path;
};

// One listing of a folder: it answers for the plain files directly in it, so the
// audit needs no stat for each. A listing that failed is empty.
class FolderListing {
 public:
  explicit FolderListing(std::vector<fs::FolderEntry> entries);
  FolderListing(const FolderListing&) = delete;  // the index reads this object's entries
  FolderListing& operator=(const FolderListing&) = delete;
  // The type of `name` directly in the folder, when the listing shows it.
  std::optional<fs::FileType> type_of(std::string_view name) const;

 private:
  struct NameAt {
    const std::vector<fs::FolderEntry>* entries;
    std::string_view operator()(std::uint32_t at) const { return (*entries)[at].name; }
  };
  std::vector<fs::FolderEntry> entries_;
  NameIndex<NameAt> index_;
};
std::unique_ptr<FolderListing> list_folder_for_audit(const std::string& local_folder,
                                                     fs::FileSystem& files = fs::real_file_system());

// Checks that each file of `audit` is still there. ENOENT and ENOTDIR mean missing; any
// other failure refuses the whole audit. `listed`, when given, is the folder's listing
// taken earlier in the same pass (none: the audit lists the folder itself).
DiskAudit audit_files(ReconcileEngine& engine, const std::string& local_folder,
                      const std::optional<std::string>& volume_root, const std::vector<AuditedFile>& audit,
                      fs::FileSystem& files = fs::real_file_system(), const FolderListing* listed = nullptr);

// Moves the entry's file into today's trash folder; gives its new path. Only a
// regular file that still is the downloaded one (same size, and same write time
// or content hash) is moved; the path must stay inside the folder; nothing in
// the trash is ever replaced. Every call goes below a handle of `link_folder`, the
// folder of the link that `local_folder` (a unit's) lies in: never through a link.
Result<std::string> move_entry_file_to_trash(const std::string& link_folder, const std::string& local_folder,
                                             const LedgerEntry& entry, fs::FileSystem& files = fs::real_file_system());

}  // namespace tessaran::sync
