#include "sync/commands/restore_missing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/path_safety.h"
#include "base/runtime.h"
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
bool present_inside(const std::string& folder, std::optional<std::string_view> relative) {
  if (!relative) return false;
  auto file = join_inside(folder, *relative);
  if (!file) return false;
  std::error_code error;
  return stdfs::is_regular_file(stdfs::symlink_status(*file, error));
}

// The walk's file names, in one buffer with a flat table of hashes over it: a lookup reads
// one slot and the name's bytes, where a node-based set chases three pointers a name.
class NameSet {
 public:
  void add(std::string_view name) {
    spans_.push_back({std::hash<std::string_view>{}(name), bytes_.size(), name.size()});
    bytes_.append(name);
  }
  // Builds the table; names added after it are not found.
  void seal() {
    std::size_t size = 16;
    while (size < spans_.size() * 2) size *= 2;
    slots_.assign(size, kEmpty);
    for (std::uint32_t i = 0; i < spans_.size(); ++i) {
      std::size_t at = spans_[i].hash & (size - 1);
      while (slots_[at] != kEmpty) at = (at + 1) & (size - 1);
      slots_[at] = i;
    }
  }
  bool contains(std::string_view name) const {
    if (slots_.empty()) return false;
    const std::size_t hash = std::hash<std::string_view>{}(name);
    for (std::size_t at = hash & (slots_.size() - 1); slots_[at] != kEmpty; at = (at + 1) & (slots_.size() - 1)) {
      const Span& span = spans_[slots_[at]];
      if (span.hash == hash && std::string_view(bytes_).substr(span.offset, span.length) == name) return true;
    }
    return false;
  }
  std::size_t size() const { return spans_.size(); }

 private:
  struct Span {
    std::size_t hash;
    std::size_t offset;
    std::size_t length;
  };
  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
  std::string bytes_;
  std::vector<Span> spans_;
  std::vector<std::uint32_t> slots_;
};

// The names of the regular files anywhere below `root`, symlinks and the trash left out.
// One descriptor per level: each folder is read where it is opened (getdents64 under
// readdir), its entries typed by the directory itself, and a subfolder opened relative to
// its parent without following a link, so no path is rebuilt and a swapped-in symlink is
// never entered.
NameSet file_names_below(const std::string& root) {
  NameSet names;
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
      const std::string_view text(name);
      if (utf8::is_valid(text)) {
        names.add(text);
      } else {
        names.add(utf8::to_valid_lossy(text));
      }
    }
  }
  names.seal();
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
  if (engine.links.is_poisoned()) return fail(std::string(kLinksPoisoned));
  auto link = engine.find_link(folder_reference);
  if (!link) return fail(std::string(kLinkGoneText));
  auto ledger = engine.ledger();
  if (!ledger) return fail(ledger.error());

  const std::vector<SyncLink> units = expand_link_units(engine.units, *link);
  std::set<std::string> unit_refs;
  for (const SyncLink& unit : units) unit_refs.insert(unit.folder_reference);
  auto owned = query_subtree_owners(**ledger, folder_reference);
  if (!owned) return fail(owned.error());
  std::erase_if(*owned, [&](const std::string& folder) { return unit_refs.contains(folder); });
  // Subtree-owned rows are matched by file name against one walk of the whole tree. The walk
  // and the ledger reads take about as long as each other, so the walk runs beside them.
  std::optional<runtime::JoinHandle<NameSet>> walk;
  if (!owned->empty()) {
    walk = runtime::global().spawn_blocking([root = link->local_path] { return file_names_below(root); });
  }

  std::vector<MissingDownload> missing;
  for (const SyncLink& unit : units) {
    auto visited = visit_downloaded_paths(**ledger, unit.folder_reference,
                                          [&](std::string_view sqid, std::optional<std::string_view> path) {
                                            if (!present_inside(unit.local_path, path))
                                              missing.emplace_back(unit.folder_reference, std::string(sqid));
                                          });
    if (!visited) return fail(visited.error());
  }
  if (walk) {
    struct OwnedRow {
      const std::string* folder;
      std::string creation_sqid;
      std::optional<std::string> file_name;
    };
    std::vector<OwnedRow> rows;
    for (const std::string& folder : *owned) {
      auto visited =
          visit_downloaded_paths(**ledger, folder, [&](std::string_view sqid, std::optional<std::string_view> path) {
            auto& row = rows.emplace_back(OwnedRow{&folder, std::string(sqid), std::nullopt});
            if (path) row.file_name.emplace(file_name_of(*path));
          });
      if (!visited) return fail(visited.error());
    }
    auto names = walk->wait();
    if (!names) return fail("The walk of \"" + link->local_path + "\" did not finish: " + names.error().message);
    // Ledger text is valid UTF-8 already, as the walk's names are made.
    for (OwnedRow& row : rows) {
      if (!row.file_name || !names->contains(*row.file_name))
        missing.emplace_back(*row.folder, std::move(row.creation_sqid));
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
