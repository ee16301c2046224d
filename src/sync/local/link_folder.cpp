/*
 * Ties all work in a synced folder to one opened handle. open_root opens the folder and reads its
 * device and inode, open_expected_root compares them with the identity registered for that path,
 * and LinkFolder then turns whole paths into relative ones and passes them with the handle to the
 * *_beneath calls. The registered identities sit in one process-wide map behind a lock; a root
 * without an entry is opened without the comparison, so expect_link_folder has to run before the
 * open it should govern. Some calls return plain error codes, while open, check_folder and the
 * LinkFolder set_times turn them into sentences for the person.
 */
#include "sync/local/link_folder.h"

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/guarded.h"

namespace tessaran::sync {

namespace stdfs = std::filesystem;

std::string replaced_folder_text(const stdfs::path& folder) {
  return fmt::format(
      "The sub-folder \"{}\" was replaced by a link or a file, so sync wrote nothing there. Put the folder back "
      "(or remove the link) and sync will carry on.",
      folder.string());
}

bool is_replaced_folder_error(const std::error_code& error) {
  return error == std::errc::too_many_symbolic_link_levels || error == std::errc::not_a_directory ||
         error == std::errc::cross_device_link;
}

namespace {

// Counts as ELOOP, so every caller that stops at a replaced sub-folder stops here too.
class MovedFolderCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tessaran.link_folder"; }
  std::string message(int) const override { return "the synced folder was replaced or moved"; }
  // Comparing a code with a std::errc goes through this condition, so a code of this category
  // matches too_many_symbolic_link_levels although its own value is 1. is_replaced_folder_error is
  // therefore true for it too, and code that words the two cases differently must ask
  // is_link_folder_moved first.
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::too_many_symbolic_link_levels);
  }
};

// Error categories compare by address, so there must be exactly one instance: is_link_folder_moved
// recognises a code by its pointing here.
const MovedFolderCategory& moved_folder_category() {
  static const MovedFolderCategory category;
  return category;
}

// The key of a link's folder: lexically normal, no trailing separator.
std::string folder_key(const stdfs::path& root) {
  // "/data/x/../Photos/" and "/data/Photos" both give "/data/Photos", and "/" stays as it is.
  // Links are not resolved, so two paths that reach one folder through different links have
  // separate entries.
  std::string key = root.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// Built on first use, so it is ready even for a caller that runs during static initialization.
Guarded<std::map<std::string, LinkedFolderId>>& expected_folders() {
  static Guarded<std::map<std::string, LinkedFolderId>> folders;
  return folders;
}

LinkedFolderId identity_of(const fs::FileInfo& info) {
  return LinkedFolderId{static_cast<std::uint64_t>(info.device), static_cast<std::uint64_t>(info.inode)};
}

// A handle of the folder at `root` itself (not of what a link there leads to), and what it is.
struct OpenedRoot {
  fs::File handle;
  LinkedFolderId identity;
};
fs::Outcome<OpenedRoot> open_root(const stdfs::path& root, fs::FileSystem& files) {
  auto handle = files.open_folder(root);
  if (!handle) {
    // A link or a file in the folder's place.
    if (handle.error() == std::errc::not_a_directory || handle.error() == std::errc::too_many_symbolic_link_levels) {
      return tl::unexpected(link_folder_moved_error());
    }
    return propagate(handle);
  }
  // The empty path asks about the opened handle itself. Looking `root` up by name again could
  // describe a folder swapped in after the opening, and the identity would then not belong to the
  // handle.
  auto info = files.lstat_beneath(*handle, {});
  if (!info) return propagate(info);
  if (info->type != fs::FileType::Folder) return tl::unexpected(link_folder_moved_error());
  return OpenedRoot{std::move(*handle), identity_of(*info)};
}

// The handle of the link's folder, refused when it is not the folder expected there.
fs::Outcome<fs::File> open_expected_root(const stdfs::path& root, fs::FileSystem& files) {
  auto opened = open_root(root, files);
  if (!opened) return propagate(opened);
  // Without a registered identity whatever folder was opened is accepted. The comparison happens
  // only at opening; a LinkFolder that is already open keeps its handle even if the expected
  // identity changes later.
  if (auto expected = expected_link_folder(root); expected && !same_folder(*expected, opened->identity)) {
    return tl::unexpected(link_folder_moved_error());
  }
  return std::move(opened->handle);
}

}  // namespace

std::string link_folder_moved_text(const stdfs::path& folder) {
  return fmt::format(
      "The folder \"{}\" was replaced or moved, so sync touched nothing in it. Put the folder back where it was, or "
      "move it with Move\u2026 in the folder's settings, and sync will carry on.",
      folder.string());
}

std::string unsafe_opening_text(const stdfs::path& folder) {
  return fmt::format(
      "This system does not let Tessaran open files safely inside \"{}\" (it refuses openat2, as kernels before 5.6 "
      "and some sandboxes do), so sync changed nothing there. Sync works here again on a newer kernel or outside the "
      "sandbox.",
      folder.string());
}

// The value only has to be nonzero, since a std::error_code of 0 tests as no error.
std::error_code link_folder_moved_error() { return {1, moved_folder_category()}; }

// A plain ELOOP from the system is false here, though both kinds satisfy is_replaced_folder_error.
bool is_link_folder_moved(const std::error_code& error) { return error.category() == moved_folder_category(); }

// EACCES is not counted, so an ordinary lack of access rights keeps its own message.
bool is_unsafe_opening_refused(const std::error_code& error) {
  return error == std::errc::function_not_supported || error == std::errc::operation_not_permitted;
}

// Unlike the == of LinkedFolderId, this leaves the device out: device 8 with inode 41 matches
// device 9 with inode 41, but not device 8 with inode 42.
bool same_folder(const LinkedFolderId& expected, const LinkedFolderId& found) { return expected.inode == found.inode; }

// A second call for the same folder overwrites the first, and none erases the entry, after which
// the next opening accepts any folder at that path.
void expect_link_folder(const stdfs::path& root, std::optional<LinkedFolderId> identity) {
  (void)expected_folders().with_lock([&](std::map<std::string, LinkedFolderId>& folders) {
    if (identity) {
      folders[folder_key(root)] = *identity;
    } else {
      folders.erase(folder_key(root));
    }
  });
}

std::optional<LinkedFolderId> expected_link_folder(const stdfs::path& root) {
  // The identity is copied out while the lock is held, so callers keep no reference into the map.
  // value_or flattens the outer result of with_lock into the lambda's own optional.
  return expected_folders()
      .with_lock([&](const std::map<std::string, LinkedFolderId>& folders) -> std::optional<LinkedFolderId> {
        auto found = folders.find(folder_key(root));
        if (found == folders.end()) return std::nullopt;
        return found->second;
      })
      .value_or(std::nullopt);
}

fs::Outcome<LinkedFolderId> link_folder_identity(const stdfs::path& root, fs::FileSystem& files) {
  auto opened = open_root(root, files);
  if (!opened) return propagate(opened);
  return opened->identity;
}

// Opens the root and checks its identity anew on each call, then drops that handle; a series of
// operations that must all act on the same folder needs one LinkFolder instead.
fs::Outcome<fs::File> open_below(const stdfs::path& link_folder, const stdfs::path& path, const fs::OpenMode& mode,
                                 fs::FileSystem& files) {
  auto handle = open_expected_root(link_folder, files);
  if (!handle) return propagate(handle);
  LinkFolder folder(std::move(*handle), files);
  return folder.open(path, mode);
}

fs::Outcome<fs::FileInfo> lstat_below(const stdfs::path& link_folder, const stdfs::path& path, fs::FileSystem& files) {
  auto handle = open_expected_root(link_folder, files);
  if (!handle) return propagate(handle);
  LinkFolder folder(std::move(*handle), files);
  return folder.lstat(path);
}

Result<LinkFolder> LinkFolder::open(const stdfs::path& root, fs::FileSystem& files) {
  auto handle = open_expected_root(root, files);
  // Asked before the general failure, which would otherwise swallow it and hide the advice on
  // putting the folder back.
  if (!handle && is_link_folder_moved(handle.error())) return fail(link_folder_moved_text(root));
  if (!handle) return fail(fmt::format("could not open {}: {}", root.string(), handle.error().message()));
  return LinkFolder(std::move(*handle), files);
}

// With the root "/data/Photos", the path "/data/Photos/a/../b/" becomes "/data/Photos/b/", then
// "b/", and finally "b"; the root itself gives an empty path. The work is purely on the text, so
// links are left for the *_beneath calls to refuse.
std::optional<stdfs::path> LinkFolder::relative(const stdfs::path& path) const {
  const stdfs::path base = root().lexically_normal();
  const stdfs::path normal = path.lexically_normal();
  // Must come before lexically_relative, which returns an empty path for two paths it cannot
  // relate, such as an absolute and a relative one. Empty means the root here, so such a path
  // would pass as the root.
  if (!fs::is_at_or_below(normal, base)) return std::nullopt;
  stdfs::path below = normal.lexically_relative(base);
  if (below == ".") below.clear();
  // A trailing separator leaves an empty last name.
  if (!below.empty() && below.filename().empty()) below = below.parent_path();
  if (!below.empty() && *below.begin() == "..") return std::nullopt;
  return below;
}

// EXDEV is one of the codes of is_replaced_folder_error, so callers handle a path outside the root
// like a replaced sub-folder.
fs::Outcome<stdfs::path> LinkFolder::below(const stdfs::path& path) const {
  auto found = relative(path);
  if (!found) return fs::failure(EXDEV);
  return std::move(*found);
}

Result<void> LinkFolder::check_folder(const stdfs::path& folder, bool make) const {
  auto rel = below(folder);
  if (!rel) return fail(replaced_folder_text(folder));
  stdfs::path walked;
  // Goes down one name at a time, for "a/b" first "a" and then "a/b", so the message names the
  // first part that is wrong. For the root itself there are no parts and the check succeeds.
  for (const stdfs::path& part : *rel) {
    walked /= part;
    auto info = files_->lstat_beneath(root_, walked);
    if (!info && info.error() == std::errc::no_such_file_or_directory) {
      // Nothing can exist below a missing part, so the rest of the walk has nothing to check.
      if (!make) return {};
      auto made = files_->make_folder_beneath(root_, walked, 0777);
      if (made) {
        if (auto synced = sync_parent(walked); !synced) {
          return fail(fmt::format("could not save the new folder {} to disk: {}", (root() / walked).string(),
                                  synced.error().message()));
        }
      }
      // Something else may have made the name between the two calls, so file_exists is no failure
      // yet; the second lstat tells whether it is a folder.
      if (made || made.error() == std::errc::file_exists) info = files_->lstat_beneath(root_, walked);
    }
    if (!info) {
      if (is_replaced_folder_error(info.error())) return fail(replaced_folder_text(root() / walked));
      return fail(fmt::format("could not open {}: {}", (root() / walked).string(), info.error().message()));
    }
    // lstat describes a link rather than its target, so a link at this name shows up by its type,
    // while one slipped in higher up comes back as an error above.
    if (info->type != fs::FileType::Folder) return fail(replaced_folder_text(root() / walked));
  }
  return {};
}

// release() hands the descriptor over to a new File, so only one object owns it while the name
// becomes the caller's whole path.
fs::Outcome<fs::File> LinkFolder::open(const stdfs::path& path, const fs::OpenMode& mode) const {
  auto rel = below(path);
  if (!rel) return propagate(rel);
  auto opened = files_->open_beneath(root_, *rel, mode);
  if (!opened) return opened;
  // Named as the caller knows it.
  return fs::File(opened->release(), path);
}

// The same walk as check_folder, but with error codes and always making what is missing. A failure
// midway leaves the folders made so far in place.
fs::Outcome<void> LinkFolder::make_folders(const stdfs::path& path, mode_t mode) const {
  auto rel = below(path);
  if (!rel) return propagate(rel);
  stdfs::path walked;
  for (const stdfs::path& part : *rel) {
    walked /= part;
    auto info = files_->lstat_beneath(root_, walked);
    if (!info && info.error() == std::errc::no_such_file_or_directory) {
      auto made = files_->make_folder_beneath(root_, walked, mode);
      if (!made && made.error() != std::errc::file_exists) return made;
      if (made) {
        if (auto synced = sync_parent(walked); !synced) return synced;
      }
      info = files_->lstat_beneath(root_, walked);
    }
    if (!info) return propagate(info);
    // ENOTDIR keeps a link or file in the way recognisable to is_replaced_folder_error.
    if (info->type != fs::FileType::Folder) return fs::failure(ENOTDIR);
  }
  return {};
}

fs::Outcome<void> LinkFolder::sync_parent(const stdfs::path& relative) const {
  // A new folder is a name in its parent, and a power cut takes it (with all it holds)
  // until the parent is synced.
  auto parent = files_->open_beneath(root_, relative.parent_path(), fs::OpenMode{O_RDONLY | O_DIRECTORY, 0});
  if (!parent) return propagate(parent);
  auto synced = files_->sync(*parent);
  // Closed even after a failed sync, whose error then takes precedence over that of the close.
  auto closed = files_->close(*parent);
  if (!synced) return synced;
  return closed;
}

fs::Outcome<void> LinkFolder::rename_no_replace(const stdfs::path& from, const stdfs::path& to) const {
  auto source = below(from);
  if (!source) return propagate(source);
  auto target = below(to);
  if (!target) return propagate(target);
  return files_->rename_beneath(root_, *source, *target, false);
}

fs::Outcome<void> LinkFolder::remove(const stdfs::path& path) const {
  auto rel = below(path);
  if (!rel) return propagate(rel);
  return files_->remove_beneath(root_, *rel);
}

// Works depth first, because a folder can only be removed once it is empty. A link is seen as a
// link and removed as a name, without entering its target. The first failure stops the work with
// part of the tree gone; since a missing path counts as success, the call can be repeated.
fs::Outcome<void> LinkFolder::remove_tree(const stdfs::path& path) const {
  auto rel = below(path);
  if (!rel) return propagate(rel);
  if (rel->empty()) return fs::failure(EINVAL);  // never the link's own folder
  auto info = files_->lstat_beneath(root_, *rel);
  if (!info) {
    if (info.error() == std::errc::no_such_file_or_directory) return {};
    return propagate(info);
  }
  if (info->type == fs::FileType::Folder) {
    auto entries = files_->list_beneath(root_, *rel);
    if (!entries) return propagate(entries);
    for (const fs::FolderEntryInfo& entry : *entries) {
      if (auto removed = remove_tree(path / entry.name); !removed) return removed;
    }
  }
  auto removed = files_->remove_beneath(root_, *rel);
  // Another process may have removed it since the lstat; the goal is reached either way.
  if (!removed && removed.error() == std::errc::no_such_file_or_directory) return {};
  return removed;
}

fs::Outcome<fs::FileInfo> LinkFolder::lstat(const stdfs::path& path) const {
  auto rel = below(path);
  if (!rel) return propagate(rel);
  return files_->lstat_beneath(root_, *rel);
}

fs::Outcome<std::vector<fs::FolderEntryInfo>> LinkFolder::list(const stdfs::path& path) const {
  auto rel = below(path);
  if (!rel) return propagate(rel);
  return files_->list_beneath(root_, *rel);
}

Result<void> LinkFolder::set_times(const stdfs::path& path, FileTime time) const {
  // Both values are refused before the file is opened, so an invalid time never touches it.
  if (time == 0 || time == ~FileTime{0}) {
    return fail(fmt::format("could not set the dates of {}: {}", path.string(), "invalid file time"));
  }
  auto opened = open(path, fs::OpenMode::write_existing());
  if (!opened) {
    return fail(fmt::format("could not open {} to set its dates: {}", path.string(), opened.error().message()));
  }
  const timespec when = timespec_from_file_time(time);
  auto set = files_->set_times(*opened, when, when);
  (void)files_->close(*opened);
  if (!set) return fail(fmt::format("could not set the dates of {}: {}", path.string(), set.error().message()));
  return {};
}

}  // namespace tessaran::sync
