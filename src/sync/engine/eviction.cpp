/*
 * Keeps a synced folder within its size limit by deleting downloaded files in the ledger's
 * eviction order. The downloaded rows of the link's units are gathered and summed, and if they
 * exceed the limit, files that still match their ledger row are chosen until the rest fits. Each
 * chosen entry is marked evicted before its file is deleted, and marked done again if the delete
 * fails. A folder without a limit takes the opposite path: its evicted entries are offered for
 * download again through the engine's services.
 */
#include "sync/engine/eviction.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/path_safety.h"
#include "sync/engine/folder_watcher.h"
#include "sync/ledger/ledger_activity.h"
#include "sync/ledger/ledger_entries.h"
#include "sync/local/link_folder.h"
#include "sync/reconcile/down_entry_ops.h"
#include "sync/transfer/down_entries.h"
#include "sync/transfer/download_utils.h"

namespace tessaran::sync {

namespace {

constexpr std::string_view kSyncTarget = "tessaran_desktop_lib::sync";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Its order is the ledger's eviction order (compare_ledger_entries).
struct Candidate : EvictionCandidate {
  std::string folder_reference;
  std::string unit_folder;
  std::string relative_path;  // as stored: trimmed only to decide whether it is empty
  std::uint64_t size = 0;
  // Read only when the row has no usable modification time.
  std::optional<std::string> content_hash;
};

// The result is a view into the argument, so it must not outlive that text. Blank text gives an
// empty view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

// Compares against the room left instead of adding first, since an unsigned sum would wrap to a
// small number and make a huge folder look within its limit. With b = 5, any a above kMax - 5
// gives kMax.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// The file may go only when it is still the one that was downloaded: a regular file
// inside the folder with the recorded size and time (or content).
std::optional<std::filesystem::path> still_downloaded_file(const Candidate& candidate, const LinkFolder& below,
                                                           bool& already_gone, std::optional<std::string>& held_back) {
  already_gone = false;
  auto path = join_inside(candidate.unit_folder, candidate.relative_path, below.files());
  if (!path) {
    log::warn(kEvictionLogTarget, "sync: will not evict {}: {}", candidate.creation_sqid, path.error());
    return std::nullopt;
  }
  // lstat looks at the entry itself, so a symbolic link in the file's place fails the regular-file
  // test below and is kept.
  auto info = below.lstat(*path);
  if (!info && is_replaced_folder_error(info.error())) {
    // Neither gone nor ours to delete: what lies there is elsewhere.
    held_back = replaced_folder_text(candidate.unit_folder);
    log::warn(kEvictionLogTarget, "sync: will not evict {}: {}", candidate.creation_sqid, *held_back);
    return std::nullopt;
  }
  if (!info) {
    if (info.error() == std::errc::no_such_file_or_directory) {
      // A file that is already missing still counts as a choice: its row gets marked evicted and
      // its size leaves the total, but no delete is tried.
      already_gone = true;
      return *path;
    }
    return *path;  // the delete reports the error and rolls back
  }
  bool same = info->type == fs::FileType::Regular && info->size == candidate.size;
  // A recorded time settles the matter alone, in whole seconds, and the content is not read. The
  // hash is the fallback for rows without a time, and a file that can't be opened or hashed counts
  // as changed.
  if (same && candidate.modified) {
    same = info->modified.tv_sec == *candidate.modified;
  } else if (same && candidate.content_hash) {
    auto file = below.open(*path, fs::OpenMode::read());
    auto hash = file ? sha256_hex_of(below.files(), *file) : Result<std::string>(fail(file.error().message()));
    same = hash && *hash == *candidate.content_hash;
  } else {
    // Reached when the type or size differs, or when the row has neither time nor hash. Without
    // proof that it is the downloaded file, it stays.
    same = false;
  }
  if (!same) {
    log::info(kEvictionLogTarget, "sync: keeping {}: it changed since it was downloaded", path->string());
    return std::nullopt;
  }
  return *path;
}

}  // namespace

std::string free_space_floor_message() {
  return fmt::format(
      "Not enough free disk space. Sync stops downloading with less than {} left, and starts again on its own once "
      "you free space.",
      format_byte_size(kFreeSpaceFloorBytes));
}

EvictionReport enforce_folder_size_limit(Ledger& ledger, const SyncLink& link, const UnitTable& units,
                                         const EvictionServices& services, fs::FileSystem& files) {
  EvictionReport report;
  const std::string& folder = link.folder_reference;
  // A missing limit and a limit of zero both mean unlimited.
  if (!link.max_bytes || *link.max_bytes == 0) {
    // Mirrored sub-folders hold evicted entries of their own: the link's are summed over its units.
    std::int64_t evicted = 0;
    for (const SyncLink& unit : expand_link_units(units, link)) {
      auto count = count_evicted_entries(ledger, unit.folder_reference);
      // A unit whose count can't be read adds nothing, so the other units can still trigger the
      // re-offer.
      if (count && *count > 0) evicted += *count;
    }
    if (evicted == 0) return report;
    if (!services.reoffer_evicted_entries) return report;
    if (auto offered = services.reoffer_evicted_entries(folder); !offered) {
      log::warn(kSyncTarget, "sync: could not re-offer evicted files on unlimited folder {}: {}", folder,
                offered.error());
    } else {
      report.reoffered = true;
    }
    return report;
  }
  const std::uint64_t limit = *link.max_bytes;

  std::vector<Candidate> candidates;
  for (const SyncLink& unit : expand_link_units(units, link)) {
    auto rows = query_downloaded_entries(ledger, unit.folder_reference);
    if (!rows) {
      log::warn(kEvictionLogTarget,
                "sync: could not read the downloaded entries of {} while enforcing its size limit: {}",
                unit.folder_reference, rows.error());
      // One unreadable unit ends the whole run before anything is deleted, because the total would
      // be missing that unit's files.
      return report;
    }
    for (DownloadedEntryRow& row : *rows) {
      // Rows without a usable path or a positive size are neither counted in the total nor
      // evicted.
      if (!row.local_rel_path || trimmed(*row.local_rel_path).empty() || !row.size || *row.size < 1) continue;
      Candidate candidate;
      candidate.folder_reference = unit.folder_reference;
      candidate.unit_folder = unit.local_path;
      candidate.creation_sqid = row.creation_sqid;
      candidate.relative_path = *row.local_rel_path;
      candidate.size = static_cast<std::uint64_t>(*row.size);
      if (row.created_at > 0) candidate.created = row.created_at;
      // A time of zero or less is treated as unknown, which sends the later check to the content
      // hash.
      if (row.mtime && *row.mtime > 0) candidate.modified = row.mtime;
      candidate.content_hash = row.content_hash;
      candidates.push_back(std::move(candidate));
    }
  }
  std::uint64_t total = 0;
  for (const Candidate& candidate : candidates) total = add_saturating(total, candidate.size);
  if (candidates.empty() || total <= limit) return report;
  auto below = LinkFolder::open(link.local_path, files);
  if (!below) {
    log::warn(kEvictionLogTarget, "sync: could not enforce the size limit of {}: {}", folder, below.error());
    report.held_back = std::move(below.error());
    return report;
  }

  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return compare_ledger_entries(a, b); });

  // The newest file (the last) is never a choice.
  struct Chosen {
    const Candidate* candidate;
    std::filesystem::path path;
    bool already_gone;
  };
  std::vector<Chosen> chosen;
  // With a limit of 100 and sizes 60, 50 and 40 in eviction order, the total of 150 drops to 90
  // after the first file and the loop stops. A lone file is never chosen, however large it is.
  for (std::size_t i = 0; i + 1 < candidates.size() && total > limit; ++i) {
    bool gone = false;
    auto path = still_downloaded_file(candidates[i], *below, gone, report.held_back);
    // A file that is passed over keeps its size in the total, so the loop goes on to later
    // candidates to make up for it.
    if (!path) continue;
    // Stores a pointer into candidates, which must not grow or be reordered from here on.
    chosen.push_back({&candidates[i], *path, gone});
    total = total > candidates[i].size ? total - candidates[i].size : 0;
  }
  if (chosen.empty()) return report;
  if (total > limit) {
    log::warn(kEvictionLogTarget,
              "sync: folder {} still holds {} bytes after evicting {} file(s) — its size limit of {} bytes is smaller "
              "than the newest file, which is never deleted",
              folder, total, chosen.size(), limit);
  }

  for (const Chosen& pick : chosen) {
    const Candidate& candidate = *pick.candidate;
    // The row changes before the file does: if marking fails, the file is left in place, so no
    // file is deleted while its row still says it is downloaded.
    if (auto marked =
            set_down_entry_state(ledger, candidate.folder_reference, candidate.creation_sqid, entry_state::kEvicted);
        !marked) {
      log::warn(kEvictionLogTarget, "sync: could not mark {} as evicted in folder {}: {}", candidate.creation_sqid,
                candidate.folder_reference, marked.error());
      continue;
    }
    if (!pick.already_gone) {
      auto removed = below->remove(pick.path);
      // A file that vanished since it was chosen is as good as deleted, so the eviction stands.
      if (!removed && removed.error() != std::errc::no_such_file_or_directory) {
        log::warn(kEvictionLogTarget, "sync: could not delete {} while enforcing the folder size limit: {}",
                  pick.path.string(), removed.error().message());
        if (auto back =
                set_down_entry_state(ledger, candidate.folder_reference, candidate.creation_sqid, entry_state::kDone);
            !back) {
          log::warn(kEvictionLogTarget, "sync: could not roll the eviction of {} back to done: {}",
                    candidate.creation_sqid, back.error());
        }
        continue;
      }
    }
    // Includes files that were already gone, so this can be more than the disk space regained by
    // this run.
    report.freed = add_saturating(report.freed, candidate.size);
    ++report.evicted;
    const ActivityRow row =
        activity_with_creation_reference(new_activity_record(candidate.folder_reference, "evicted",
                                                             candidate.relative_path, std::string(kEvictionDetail)),
                                         candidate.creation_sqid);
    // The activity row is only a record; failing to write it does not undo the eviction.
    if (auto recorded = insert_activity(ledger, row); !recorded) {
      log::warn(kEvictionLogTarget, "sync: could not record the eviction of {}: {}", candidate.creation_sqid,
                recorded.error());
    }
  }
  log::info(kEvictionLogTarget, "sync: freed {} bytes in folder {} by evicting {} file(s) over its size limit",
            report.freed, folder, chosen.size());
  // Sizes are at least 1, so freed is above zero exactly when some entry was evicted. The callback
  // is optional.
  if (report.freed > 0 && services.emit_sync_activity) services.emit_sync_activity();
  return report;
}

}  // namespace tessaran::sync
