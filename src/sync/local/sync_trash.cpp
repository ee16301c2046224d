#include "sync/local/sync_trash.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log/log.h"
#include "sync/ledger/ledger.h"
#include "sync/local/local_paths.h"

namespace tessaran::sync {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReconcilerTarget = "tessaran_desktop_lib::sync::reconciler";
constexpr FileTime kTicksPerSec = 10'000'000;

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

bool is_day_name(const std::string& name) {
  if (name.size() != 10 || name[4] != '-' || name[7] != '-') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

void add_one(std::uint32_t& count) {
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
}

std::uint32_t count_trash_files(const fs::path& folder) {
  std::uint32_t count = 0;
  std::error_code ec;
  // Links are neither followed nor counted.
  fs::recursive_directory_iterator it(folder, ec);
  if (ec) return 0;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (fs::is_regular_file(it->symlink_status(entry_ec)) && !entry_ec) add_one(count);
  }
  return count;
}

Result<void> sweep_trash_file(const fs::path& path, FileTime cutoff, std::uint32_t& count) {
  struct stat info {};
  const FileTime written = ::stat(path.c_str(), &info) == 0 ? file_time_of(info.st_mtim) : now_file_time();
  if (written >= cutoff) return {};
  std::error_code ec;
  fs::remove(path, ec);  // a link goes itself; its target is never touched
  if (ec) return fail(fmt::format("could not delete {}: {}", path.string(), ec.message()));
  add_one(count);
  return {};
}

Result<void> sweep_trash_dir(const fs::path& folder, FileTime cutoff, std::uint32_t& count) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(fmt::format("could not read {}: {}", folder.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(fmt::format("could not read an entry of {}: {}", folder.string(), ec.message()));
    std::error_code entry_ec;
    const fs::file_status status = it->symlink_status(entry_ec);
    if (entry_ec) return fail(fmt::format("could not read an entry of {}: {}", folder.string(), entry_ec.message()));
    if (fs::is_directory(status)) {
      if (auto swept = sweep_trash_dir(it->path(), cutoff, count); !swept) return swept;
      fs::remove(it->path(), entry_ec);  // only succeeds once empty
    } else if (fs::is_regular_file(status)) {
      if (auto swept = sweep_trash_file(it->path(), cutoff, count); !swept) return swept;
    }
  }
  if (ec) return fail(fmt::format("could not read an entry of {}: {}", folder.string(), ec.message()));
  return {};
}

}  // namespace

std::string format_civil_date(std::int64_t days) {
  const std::int64_t z = days + 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

fs::path trash_day_folder(const fs::path& folder) {
  return folder / kSyncTrashFolderName / format_civil_date(floor_div(unix_now_secs(), 86'400));
}

std::string trash_collision_name(std::string_view local_rel_path, int n) {
  const std::size_t slash = local_rel_path.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view folder = local_rel_path.substr(0, name_start);
  const std::string_view name = local_rel_path.substr(name_start);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{}{} ({})", folder, name, n);
  return fmt::format("{}{} ({}).{}", folder, name.substr(0, dot), n, name.substr(dot + 1));
}

TrashPurgeResult empty_sync_trash(const fs::path& folder) {
  const fs::path trash = folder / kSyncTrashFolderName;
  std::error_code ec;
  // A link named like the trash is never followed: its target is not ours to purge.
  if (!fs::is_directory(fs::symlink_status(trash, ec))) return 0u;

  const std::string cutoff_date = format_civil_date(floor_div(unix_now_secs() - kTrashRetentionSecs, 86'400));
  const FileTime now = now_file_time();
  const FileTime retention = static_cast<FileTime>(kTrashRetentionSecs) * kTicksPerSec;
  if (now < retention) return fail(std::string("system clock error while computing the trash retention cutoff"));
  const FileTime cutoff = now - retention;

  std::uint32_t count = 0;
  fs::directory_iterator it(trash, ec);
  if (ec) return fail(fmt::format("could not read {}: {}", trash.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(fmt::format("could not read an entry of {}: {}", trash.string(), ec.message()));
    std::error_code entry_ec;
    const fs::file_status status = it->symlink_status(entry_ec);
    if (entry_ec) return fail(fmt::format("could not read an entry of {}: {}", trash.string(), entry_ec.message()));
    const fs::path entry = it->path();
    const std::string name = entry.filename().string();
    if (fs::is_directory(status) && is_day_name(name)) {
      if (name < cutoff_date) {
        const std::uint32_t inside = count_trash_files(entry);
        fs::remove_all(entry, entry_ec);
        if (entry_ec) return fail(fmt::format("could not delete {}: {}", entry.string(), entry_ec.message()));
        count = inside > std::numeric_limits<std::uint32_t>::max() - count ? std::numeric_limits<std::uint32_t>::max()
                                                                           : count + inside;
      }
    } else if (fs::is_directory(status)) {
      if (auto swept = sweep_trash_dir(entry, cutoff, count); !swept) return fail(std::move(swept.error()));
      fs::remove(entry, entry_ec);
    } else {
      if (auto swept = sweep_trash_file(entry, cutoff, count); !swept) return fail(std::move(swept.error()));
    }
  }
  if (ec) return fail(fmt::format("could not read an entry of {}: {}", trash.string(), ec.message()));
  return count;
}

std::string partial_file_name(std::string_view name, std::string_view identifier) {
  return fmt::format("{}.{}.part", name, identifier);
}

std::optional<std::string_view> partial_name_identifier(std::string_view file_name) {
  constexpr std::string_view kSuffix = ".part";
  if (!file_name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view stem = file_name.substr(0, file_name.size() - kSuffix.size());
  const std::size_t dot = stem.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == stem.size()) return std::nullopt;
  return stem.substr(dot + 1);
}

TrashPurgeResult sweep_abandoned_partials(const fs::path& folder, const std::unordered_set<std::string>& identifiers) {
  const FileTime now = now_file_time();
  const FileTime age = static_cast<FileTime>(kPartialAgeSecs) * kTicksPerSec;
  if (now < age) return fail(std::string("system clock error while computing the partial cutoff"));
  const FileTime cutoff = now - age;

  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(fmt::format("could not read {}: {}", folder.string(), ec.message()));
  std::uint32_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    const std::string name = entry.filename().string();
    // Only the downloader's exact form: a user's own ".part" file is never ours.
    const auto id = partial_name_identifier(name);
    if (!id || identifiers.count(std::string(*id)) == 0) continue;
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0 || S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) continue;
    if (file_time_of(info.st_mtim) > cutoff) continue;
    std::error_code removed;
    fs::remove(entry, removed);
    if (removed) {
      log::debug(kReconcilerTarget, "sync: could not delete the abandoned partial {}: {}", entry.string(),
                 removed.message());
      continue;
    }
    add_one(count);
  }
  return count;
}

}  // namespace tessaran::sync
