/*
 * Cleans up two kinds of leftovers in a synced folder: trashed files past their retention and
 * partial downloads that were abandoned. Trash folders named by day are judged by that name and
 * removed whole, while everything else in the trash is judged by its write time. Partials are
 * judged by name, a set of known identifiers and age. Both sweeps work through a LinkFolder handle
 * and return how many files went. The remaining functions build or parse the names that the sweeps
 * rely on.
 */
#include "sync/local/sync_trash.h"

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log/log.h"
#include "sync/ledger/ledger.h"
#include "sync/local/link_folder.h"
#include "sync/local/local_paths.h"

namespace tessaran::sync {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kReconcilerTarget = "tessaran_desktop_lib::sync::reconciler";
// A tick is 100 ns, so ten million of them make a second.
constexpr FileTime kTicksPerSec = 10'000'000;

// Rounds down where C++ division rounds towards zero: -1 second over 86,400 gives day -1, not day
// 0, so times before 1970 land on the right day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

FileTime file_time_of(const timespec& t) {
  const auto since_epoch = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  return file_time_from_system(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)));
}

FileTime now_file_time() { return file_time_from_system(clock().now_system()); }

// Checks the shape only, so "2024-99-99" passes. The fixed width with leading zeros is what lets
// day names be compared as plain strings in date order.
bool is_day_name(const std::string& name) {
  if (name.size() != 10 || name[4] != '-' || name[7] != '-') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

void add_one(std::uint32_t& count) {
  // The count stays at its maximum instead of wrapping to 0.
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
}

// Links are neither followed nor counted.
void count_trash_files(const stdfs::path& folder, const LinkFolder& below, std::uint32_t& count) {
  auto entries = below.list(folder);
  // An unreadable folder adds nothing and raises no error, as the number is only for the report.
  if (!entries) return;
  for (const fs::FolderEntryInfo& entry : *entries) {
    if (entry.info.type == fs::FileType::Regular) add_one(count);
    if (entry.info.type == fs::FileType::Folder) count_trash_files(folder / entry.name, below, count);
  }
}

Result<void> sweep_trash_file(const stdfs::path& path, FileTime cutoff, std::uint32_t& count, const LinkFolder& below) {
  auto info = below.lstat(path);
  // When the time cannot be read the file counts as written now, which is past the cutoff, so it
  // is kept.
  const FileTime written = info ? file_time_of(info->modified) : now_file_time();
  // A file written exactly at the cutoff stays.
  if (written >= cutoff) return {};
  // A link goes itself; its target is never touched.
  if (auto removed = below.remove(path); !removed && removed.error().value() != ENOENT) {
    return fail(fmt::format("could not delete {}: {}", path.string(), removed.error().message()));
  }
  // A file that had already vanished when the removal ran is counted too.
  add_one(count);
  return {};
}

Result<void> sweep_trash_dir(const stdfs::path& folder, FileTime cutoff, std::uint32_t& count,
                             const LinkFolder& below) {
  auto entries = below.list(folder);
  // The first error ends the sweep; what was deleted before it stays deleted.
  if (!entries) return fail(fmt::format("could not read {}: {}", folder.string(), entries.error().message()));
  for (const fs::FolderEntryInfo& entry : *entries) {
    const stdfs::path path = folder / entry.name;
    if (entry.info.type == fs::FileType::Folder) {
      if (auto swept = sweep_trash_dir(path, cutoff, count, below); !swept) return swept;
      (void)below.remove(path);  // only succeeds once empty
    } else if (entry.info.type == fs::FileType::Regular) {
      if (auto swept = sweep_trash_file(path, cutoff, count, below); !swept) return swept;
    }
  }
  return {};
}

}  // namespace

// Turns days since 1970-01-01 into a date by counting years from 1 March, which puts the leap day
// at the end of the year. Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10,
// hence day 1, month 1 and year 369 + 1600 + 1 = 1970.
std::string format_civil_date(std::int64_t days) {
  const std::int64_t z = days + 719'468;
  // An era is 400 years, after which the Gregorian calendar repeats. Rounding down keeps `doe`
  // between 0 and 146,096 for early dates as well.
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  // Takes the leap days out before dividing by 365, so the last day of a leap year does not spill
  // into the next one.
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // `mp` counts from March as 0, so 10 and 11 are January and February, which belong to the next
  // calendar year.
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

stdfs::path trash_day_folder(const stdfs::path& folder) {
  // The day is a UTC day, the same reckoning empty_sync_trash uses for its cutoff date.
  return folder / kSyncTrashFolderName / format_civil_date(floor_div(unix_now_secs(), 86'400));
}

// With n = 2, "a.b/c.txt" becomes "a.b/c (2).txt" and "x.tar.gz" becomes "x.tar (2).gz". The
// folder part is split off first, so a dot in it is not taken for an extension.
std::string trash_collision_name(std::string_view local_rel_path, int n) {
  const std::size_t slash = local_rel_path.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view folder = local_rel_path.substr(0, name_start);
  const std::string_view name = local_rel_path.substr(name_start);
  const std::size_t dot = name.rfind('.');
  // A name without a dot, or with only a leading one such as ".env", has no extension, and the
  // number goes at the end: ".env (2)".
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{}{} ({})", folder, name, n);
  return fmt::format("{}{} ({}).{}", folder, name.substr(0, dot), n, name.substr(dot + 1));
}

TrashPurgeResult empty_sync_trash(const stdfs::path& folder, fs::FileSystem& files, const stdfs::path& link_folder) {
  const stdfs::path trash = folder / kSyncTrashFolderName;
  // An empty `link_folder` means that `folder` is itself the link's folder.
  auto below = LinkFolder::open(link_folder.empty() ? folder : link_folder, files);
  // A folder that cannot be opened has nothing purged and reports zero rather than an error.
  if (!below) return 0u;
  // A link named like the trash (or on the way to it) is never followed: its target is not ours to purge.
  if (auto info = below->lstat(trash); !info || info->type != fs::FileType::Folder) return 0u;

  const std::string cutoff_date = format_civil_date(floor_div(unix_now_secs() - kTrashRetentionSecs, 86'400));
  const FileTime now = now_file_time();
  const FileTime retention = static_cast<FileTime>(kTrashRetentionSecs) * kTicksPerSec;
  // FileTime is unsigned, so with a clock set too early the subtraction would wrap to a huge
  // cutoff and make everything look old.
  if (now < retention) return fail(std::string("system clock error while computing the trash retention cutoff"));
  const FileTime cutoff = now - retention;

  std::uint32_t count = 0;
  auto entries = below->list(trash);
  if (!entries) return fail(fmt::format("could not read {}: {}", trash.string(), entries.error().message()));
  for (const fs::FolderEntryInfo& item : *entries) {
    const stdfs::path entry = trash / item.name;
    const fs::FileType type = item.info.type;
    if (type == fs::FileType::Folder && is_day_name(item.name)) {
      // The write times inside are not consulted. The folder named exactly for the cutoff day is
      // kept.
      if (item.name < cutoff_date) {
        std::uint32_t inside = 0;
        // Counting has to come before the removal, after which there is nothing left to count.
        count_trash_files(entry, *below, inside);
        if (auto removed = below->remove_tree(entry); !removed) {
          return fail(fmt::format("could not delete {}: {}", entry.string(), removed.error().message()));
        }
        // The comparison is arranged as a subtraction so that it cannot overflow itself; a sum
        // that would not fit becomes the maximum.
        count = inside > std::numeric_limits<std::uint32_t>::max() - count ? std::numeric_limits<std::uint32_t>::max()
                                                                           : count + inside;
      }
    } else if (type == fs::FileType::Folder) {
      if (auto swept = sweep_trash_dir(entry, cutoff, count, *below); !swept) return fail(std::move(swept.error()));
      (void)below->remove(entry);
    } else {
      // Takes everything at the top level that is not a folder, so an old link directly in the
      // trash goes, unlike one deeper down.
      if (auto swept = sweep_trash_file(entry, cutoff, count, *below); !swept) return fail(std::move(swept.error()));
    }
  }
  return count;
}

std::string partial_file_name(std::string_view name, std::string_view identifier) {
  return fmt::format("{}.{}.part", name, identifier);
}

// Undoes partial_file_name: "a.mp4.k7.part" gives "k7". An identifier containing a dot would come
// back cut to its last piece. The result points into `file_name`, which must outlive it.
std::optional<std::string_view> partial_name_identifier(std::string_view file_name) {
  constexpr std::string_view kSuffix = ".part";
  if (!file_name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view stem = file_name.substr(0, file_name.size() - kSuffix.size());
  const std::size_t dot = stem.rfind('.');
  // Refuses "report.part" (no identifier), ".k7.part" (no name before it) and "a..part" (empty
  // identifier).
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == stem.size()) return std::nullopt;
  return stem.substr(dot + 1);
}

TrashPurgeResult sweep_abandoned_partials(const stdfs::path& folder, const std::unordered_set<std::string>& identifiers,
                                          fs::FileSystem& files, const stdfs::path& link_folder) {
  const FileTime now = now_file_time();
  const FileTime age = static_cast<FileTime>(kPartialAgeSecs) * kTicksPerSec;
  // The same guard against unsigned wrap as for the trash.
  if (now < age) return fail(std::string("system clock error while computing the partial cutoff"));
  const FileTime cutoff = now - age;

  auto below = LinkFolder::open(link_folder.empty() ? folder : link_folder, files);
  if (!below) return fail(fmt::format("could not read {}: {}", folder.string(), below.error()));
  // Only the folder's own entries are looked at; its sub-folders are not entered.
  auto entries = below->list(folder);
  if (!entries) return fail(fmt::format("could not read {}: {}", folder.string(), entries.error().message()));
  std::uint32_t count = 0;
  for (const fs::FolderEntryInfo& item : *entries) {
    const std::string& name = item.name;
    // Only the downloader's exact form: a user's own ".part" file is never ours.
    const auto id = partial_name_identifier(name);
    // The form alone is not enough: "holiday.raw.part" parses to "raw", and unless that is a known
    // identifier the file stays.
    if (!id || identifiers.count(std::string(*id)) == 0) continue;
    const stdfs::path entry = folder / name;
    // The entry is looked at afresh, because its type or time may have changed since the listing.
    auto info = below->lstat(entry);
    if (!info || info->type == fs::FileType::Folder || info->type == fs::FileType::Link) continue;
    // A partial still being written has a recent time and is kept. One exactly at the cutoff is
    // deleted, unlike in the trash.
    if (file_time_of(info->modified) > cutoff) continue;
    // One stubborn file does not stop the sweep; it is logged and not counted.
    if (auto removed = below->remove(entry); !removed) {
      log::debug(kReconcilerTarget, "sync: could not delete the abandoned partial {}: {}", entry.string(),
                 removed.error().message());
      continue;
    }
    add_one(count);
  }
  return count;
}

}  // namespace tessaran::sync
