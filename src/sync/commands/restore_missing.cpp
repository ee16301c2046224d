#include "sync/commands/restore_missing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/path_safety.h"
#include "base/utf8.h"
#include "sync/commands/link_filters.h"
#include "sync/commands/link_ops.h"
#include "sync/engine/units.h"
#include "sync/ledger/ledger_entries.h"
#include "sync/ledger/ledger_meta.h"
#include "sync/reconcile/down_entry_ops.h"

namespace tessaran::sync {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kTrashFolderName = ".tessaran-trash";

// True when the ledger path names a regular file inside the folder; a path that would
// lead out of it never does.
bool present_inside(const std::string& folder, const std::optional<std::string>& relative) {
  if (!relative) return false;
  auto file = join_inside(folder, *relative);
  if (!file) return false;
  std::error_code error;
  return stdfs::is_regular_file(stdfs::symlink_status(*file, error));
}

// The names of the regular files anywhere below `root`, symlinks and the trash left out.
// One descriptor per level: each folder is read where it is opened (getdents64 under
// readdir), its entries typed by the directory itself, and a subfolder opened relative to
// its parent without following a link, so no path is rebuilt and a swapped-in symlink is
// never entered.
std::unordered_set<std::string> file_names_below(const std::string& root) {
  std::unordered_set<std::string> names;
  std::vector<DIR*> open_folders;
  auto enter = [&](int parent, const char* name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* folder = ::fdopendir(fd);
    if (folder == nullptr) {
      ::close(fd);
      return;
    }
    open_folders.push_back(folder);
  };
  enter(AT_FDCWD, root.c_str());
  while (!open_folders.empty()) {
    DIR* folder = open_folders.back();
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) {
      ::closedir(folder);
      open_folders.pop_back();
      continue;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || name == kTrashFolderName) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(::dirfd(folder), name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      enter(::dirfd(folder), name);
    } else if (type == DT_REG) {
      names.insert(utf8::to_valid_lossy(name));
    }
  }
  return names;
}

// The last component of a ledger path, as `std::filesystem::path::filename` gives it.
std::string_view file_name_of(std::string_view relative) {
  const auto slash = relative.rfind('/');
  return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

}  // namespace

Result<std::uint64_t> forget_missing_done_entries(Ledger& ledger, std::string_view folder_reference,
                                                  const std::vector<MissingDownload>& missing) {
  std::vector<std::string> folders{std::string(folder_reference)};
  auto owned = query_subtree_owners(ledger, folder_reference);
  if (!owned) return fail(owned.error());
  for (std::string& folder : *owned) {
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  }
  auto generation = read_rescan_generation(ledger, folder_reference);
  if (!generation) return fail(generation.error());
  if (auto raised = set_meta_value(ledger, folder_meta_key(folder_reference, meta_key::kRescanGeneration),
                                   std::to_string(*generation + 1));
      !raised) {
    return fail(raised.error());
  }
  std::uint64_t count = 0;
  for (const auto& [folder, sqid] : missing) {
    auto conn = sync_ledger_connection(ledger);
    if (!conn) return fail(conn.error());
    auto deleted = ledger_execute(**conn,
                                  "DELETE FROM entries\n"
                                  "                 WHERE folder_reference = ?1\n"
                                  "                   AND direction = 'down'\n"
                                  "                   AND state = 'done'\n"
                                  "                   AND creation_sqid = ?2",
                                  {folder, sqid});
    if (!deleted) {
      return fail(fmt::format("Could not forget the done entry \"{}\" in \"{}\": {}", sqid, folder, deleted.error()));
    }
    if (*deleted > 0) ++count;
  }
  for (const std::string& folder : folders) {
    if (auto cleared = clear_folder_watermark(ledger, folder); !cleared) return fail(cleared.error());
  }
  return count;
}

Result<std::uint32_t> restore_missing_files(const framework::App& app, const std::string& folder_reference) {
  auto engine_or = engine_guard_or_error(app);
  if (!engine_or) return fail(engine_or.error());
  SyncEngine& engine = **engine_or;
  auto link = engine.find_link(folder_reference);
  if (!link) return fail(std::string(kLinkGoneText));
  auto ledger = engine.ledger();
  if (!ledger) return fail(ledger.error());

  const std::vector<SyncLink> units = expand_link_units(engine.units, *link);
  std::set<std::string> unit_refs;
  std::vector<MissingDownload> missing;
  for (const SyncLink& unit : units) {
    unit_refs.insert(unit.folder_reference);
    auto rows = query_downloaded_paths(**ledger, unit.folder_reference);
    if (!rows) return fail(rows.error());
    for (const DownloadedPath& row : *rows) {
      if (!present_inside(unit.local_path, row.local_rel_path))
        missing.emplace_back(unit.folder_reference, row.creation_sqid);
    }
  }
  auto owned = query_subtree_owners(**ledger, folder_reference);
  if (!owned) return fail(owned.error());
  std::erase_if(*owned, [&](const std::string& folder) { return unit_refs.contains(folder); });
  if (!owned->empty()) {
    const std::unordered_set<std::string> names = file_names_below(link->local_path);
    for (const std::string& folder : *owned) {
      auto rows = query_downloaded_paths(**ledger, folder);
      if (!rows) return fail(rows.error());
      for (const DownloadedPath& row : *rows) {
        const bool found =
            row.local_rel_path && names.contains(utf8::to_valid_lossy(file_name_of(*row.local_rel_path)));
        if (!found) missing.emplace_back(folder, row.creation_sqid);
      }
    }
  }
  if (missing.empty()) return 0u;

  auto forgotten = forget_missing_done_entries(**ledger, folder_reference, missing);
  if (!forgotten) return fail(forgotten.error());
  log::info(kSyncLogTarget, "sync: restore missing on {}: forgot {} done row(s) and cleared watermarks for a re-list",
            folder_reference, *forgotten);
  if (engine.sync_enabled.load() && !link->paused) update_link_runtime(engine, folder_reference, LinkHealth::syncing());
  touch_link_runtime(engine, folder_reference);
  emit_sync_state_changed(engine);
  if (*forgotten > std::numeric_limits<std::uint32_t>::max()) {
    return fail("Too many missing files to restore in one pass");
  }
  return static_cast<std::uint32_t>(*forgotten);
}

}  // namespace tessaran::sync
