#pragma once

// The only way the sync writes below a link's folder: a handle of the folder the person
// chose, and every name below it looked up from that handle with no link followed and no
// way out (see fs::FileSystem's *_beneath calls). A sub-folder someone replaced by a link
// (or a file) is never written through, whatever races: the calls fail with ELOOP or
// ENOTDIR, and `check_folder` tells it in words. Some reads still go by path (the watcher's
// and the uploader's walks, hashing a file, a volume's free space) and may see through such
// a link; what they find is written on only through this handle.
//
//   auto folder = LinkFolder::open(link_folder_of(unit), files);  // transfer_records.h
//   if (!folder) return fail(folder.error());
//   if (auto usable = folder->check_folder(unit.local_path, true); !usable) return fail(usable.error());
//   auto renamed = folder->rename_no_replace(partial, unit_folder / name);
//
// Paths are given whole (as the ledger and the units hold them) and must lie at or below
// the link's folder, compared lexically; any other is EXDEV.
//
// The link's folder itself is the one the person linked: it is opened without following a
// link at its last name, and once its identity (device and inode) is expected
// (`expect_link_folder`, which the engine does from the links), a folder put in its place
// is refused too. Both fail with `link_folder_moved_text`, and in the errno calls with
// `link_folder_moved_error()` (which counts as ELOOP: a replaced folder).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/fs/file_system.h"
#include "base/result.h"
#include "sync/local/linked_folder_id.h"
#include "sync/local/local_paths.h"

namespace tessaran::sync {

inline constexpr std::string_view kLinkFolderLogTarget = "tessaran_desktop_lib::sync::link_folder";

// "The sub-folder \"{}\" was replaced by a link or a file, so sync wrote nothing there.
// Put the folder back (or remove the link) and sync will carry on."
std::string replaced_folder_text(const std::filesystem::path& folder);
// ELOOP, ENOTDIR or EXDEV: a link, a file or a way out where a folder was expected.
bool is_replaced_folder_error(const std::error_code& error);

// "The folder \"{}\" was replaced or moved, so sync touched nothing in it. ..."
std::string link_folder_moved_text(const std::filesystem::path& folder);
// "This system does not let Tessaran open files safely inside \"{}\" ..."
std::string unsafe_opening_text(const std::filesystem::path& folder);
// The error of a link's folder that is not the linked one; equal to ELOOP as a condition.
std::error_code link_folder_moved_error();
bool is_link_folder_moved(const std::error_code& error);
// ENOSYS or EPERM from openat2: the kernel (before 5.6) or a sandbox refuses it, so no name
// below a folder can be opened safely.
bool is_unsafe_opening_refused(const std::error_code& error);

// The same folder: the same inode, on the same device or on a device numbered anew (a
// removable disk or a btrfs subvolume may get another device number at its next mount;
// another folder put in the place has another inode).
bool same_folder(const LinkedFolderId& expected, const LinkedFolderId& found);

// The identity the link's folder at `root` must have from now on for LinkFolder::open and
// the *_below calls; none forgets it. Process-wide, as the folders are.
void expect_link_folder(const std::filesystem::path& root, std::optional<LinkedFolderId> identity);
std::optional<LinkedFolderId> expected_link_folder(const std::filesystem::path& root);

// The identity of the folder at `root`, opened as LinkFolder::open opens it (without the
// expected identity's check): link_folder_moved_error() for a link or a file at `root`.
fs::Outcome<LinkedFolderId> link_folder_identity(const std::filesystem::path& root,
                                                 fs::FileSystem& files = fs::real_file_system());

class LinkFolder {
 public:
  // A handle of `root`, the link's own folder (links on the way to it are followed: the
  // person chose it; a link at its last name is not, nor another folder than the expected).
  static Result<LinkFolder> open(const std::filesystem::path& root, fs::FileSystem& files = fs::real_file_system());

  const std::filesystem::path& root() const { return root_.path(); }
  fs::FileSystem& files() const { return *files_; }
  // `path` below the root ("" for the root itself), or none when it lies elsewhere.
  std::optional<std::filesystem::path> relative(const std::filesystem::path& path) const;

  // Whether `folder` (at or below the root) is a folder all the way down: made with its
  // missing parents when `make` (each synced into its parent), else a missing part is fine.
  // A link or file on the way fails with replaced_folder_text.
  Result<void> check_folder(const std::filesystem::path& folder, bool make) const;

  fs::Outcome<fs::File> open(const std::filesystem::path& path, const fs::OpenMode& mode) const;
  // The folder and its missing parents, each synced into its parent; an existing folder is fine.
  fs::Outcome<void> make_folders(const std::filesystem::path& path, mode_t mode = 0777) const;
  fs::Outcome<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) const;
  fs::Outcome<void> remove(const std::filesystem::path& path) const;
  // The path and, for a folder, everything below it; a missing path is no error.
  fs::Outcome<void> remove_tree(const std::filesystem::path& path) const;
  fs::Outcome<fs::FileInfo> lstat(const std::filesystem::path& path) const;
  fs::Outcome<std::vector<fs::FolderEntryInfo>> list(const std::filesystem::path& path) const;
  // The access and write times of a file (the creation time cannot be set on Linux).
  Result<void> set_times(const std::filesystem::path& path, FileTime time) const;

 private:
  friend fs::Outcome<fs::File> open_below(const std::filesystem::path&, const std::filesystem::path&,
                                          const fs::OpenMode&, fs::FileSystem&);
  friend fs::Outcome<fs::FileInfo> lstat_below(const std::filesystem::path&, const std::filesystem::path&,
                                               fs::FileSystem&);
  LinkFolder(fs::File root, fs::FileSystem& files) : root_(std::move(root)), files_(&files) {}
  fs::Outcome<std::filesystem::path> below(const std::filesystem::path& path) const;
  // Syncs the folder that holds `relative` (a path below the root).
  fs::Outcome<void> sync_parent(const std::filesystem::path& relative) const;

  fs::File root_;
  fs::FileSystem* files_;
};

// One call below a link's folder, for code that holds no LinkFolder: the folder's handle is
// opened for it (an unopenable folder gives the error of open_folder).
fs::Outcome<fs::File> open_below(const std::filesystem::path& link_folder, const std::filesystem::path& path,
                                 const fs::OpenMode& mode, fs::FileSystem& files = fs::real_file_system());
fs::Outcome<fs::FileInfo> lstat_below(const std::filesystem::path& link_folder, const std::filesystem::path& path,
                                      fs::FileSystem& files = fs::real_file_system());

}  // namespace tessaran::sync
