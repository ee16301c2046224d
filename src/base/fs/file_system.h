#pragma once

// The file-system calls that move, copy and remove the user's files, behind one
// small interface, so that a test can make any of them fail (see faulty.h).
// Functions that do file work take a `FileSystem&` defaulting to the real one:
//
//   Result<void> move_it(const path& from, const path& to, fs::FileSystem& files = fs::real_file_system());
//
//   auto file = files.open(path, fs::OpenMode::read());
//   if (!file) return fail(fmt::format("Could not open {}: {}", path.string(), file.error().message()));
//
// Every failure is the errno the call gave, as a std::error_code of the generic
// category (its message() is the system's text, "No space left on device").

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "base/expected.h"

namespace tessaran::fs {

template <class T>
using Outcome = Expected<T, std::error_code>;

inline std::error_code errno_code(int error) { return {error, std::generic_category()}; }
inline tl::unexpected<std::error_code> failure(int error) { return tl::unexpected(errno_code(error)); }

enum class FileType { Regular, Folder, Link, Other };

struct FileInfo {
  FileType type = FileType::Other;
  std::uint64_t size = 0;
  timespec modified{};
  mode_t mode = 0;  // permission bits only
  dev_t device = 0;
  ino_t inode = 0;
};

struct FolderEntry {
  std::string name;
  FileType type = FileType::Other;  // of the entry itself; links are not followed
};

// A folder entry with what lstat says of it.
struct FolderEntryInfo {
  std::string name;
  FileInfo info;
};

struct VolumeStats {
  std::uint64_t free_bytes = 0;   // available to this user
  std::uint64_t total_bytes = 0;  // size of the volume
};

// How to open a file (the open(2) flags; O_CLOEXEC is always added).
struct OpenMode {
  int flags = 0;
  mode_t create_mode = 0600;

  static OpenMode read();
  // A new file; fails with EEXIST when something is already there.
  static OpenMode create_new(mode_t mode = 0600);
  // Creates or truncates.
  static OpenMode replace(mode_t mode = 0600);
  // An existing file, for writing (setting its times, for one).
  static OpenMode write_existing();
};

// An open descriptor, closed when it goes. Close through the file system to see
// a late write error.
class File {
 public:
  File() = default;
  File(int descriptor, std::filesystem::path path) : fd_(descriptor), path_(std::move(path)) {}
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int descriptor() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }
  // Gives up the descriptor without closing it.
  int release();

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual Outcome<File> open(const std::filesystem::path& path, const OpenMode& mode) = 0;
  // Up to `size` bytes; 0 at the end of the file.
  virtual Outcome<std::size_t> read(File& file, char* buffer, std::size_t size) = 0;
  // May write fewer bytes than given (see write_all).
  virtual Outcome<std::size_t> write(File& file, const char* data, std::size_t size) = 0;
  // Moves up to `size` bytes from `from` to `to` at their offsets inside the kernel;
  // 0 at the end of `from`. Any failure means "use read and write instead" (the
  // default always fails, so copies on a test file system go through read and write).
  virtual Outcome<std::size_t> transfer(File& from, File& to, std::size_t size);
  virtual Outcome<void> sync(File& file) = 0;
  // Makes everything written to the file's volume durable (syncfs); by default
  // only the file itself (sync).
  virtual Outcome<void> sync_volume(File& file);
  // Starts writing the file's data out without waiting for it, so that a later
  // sync or sync_volume has less left to wait for; by default nothing.
  virtual Outcome<void> start_writeback(File& file);
  virtual Outcome<void> close(File& file) = 0;
  // Makes the names in a folder durable (a created, renamed or removed entry survives
  // a power cut once this returns): opens the folder and syncs it. Through open, sync
  // and close, so a test file system sees (and can fail) each step.
  virtual Outcome<void> sync_folder(const std::filesystem::path& folder);
  // Sets the access and write times of an open file.
  virtual Outcome<void> set_times(File& file, const timespec& accessed, const timespec& modified) = 0;
  // Sets the permission bits of an open file, whatever the umask.
  virtual Outcome<void> set_mode(File& file, mode_t mode) = 0;
  // What the open file is (fstat); by default from its descriptor.
  virtual Outcome<FileInfo> info(File& file);

  // Renames unless something exists at `to` (EEXIST then).
  virtual Outcome<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Renames over whatever is at `to`.
  virtual Outcome<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // A file or link (unlink), or an empty folder (rmdir).
  virtual Outcome<void> remove(const std::filesystem::path& path) = 0;
  virtual Outcome<void> make_folder(const std::filesystem::path& path, mode_t mode) = 0;

  // Follows links.
  virtual Outcome<FileInfo> stat(const std::filesystem::path& path) = 0;
  // Describes a link itself.
  virtual Outcome<FileInfo> lstat(const std::filesystem::path& path) = 0;
  // The entries of one folder, without "." and "..", in no set order.
  virtual Outcome<std::vector<FolderEntry>> list_folder(const std::filesystem::path& path) = 0;
  // The entries of one folder, each with its lstat; an entry gone meanwhile is left
  // out. By default list_folder then lstat of each entry.
  virtual Outcome<std::vector<FolderEntryInfo>> list_folder_info(const std::filesystem::path& path);
  virtual Outcome<VolumeStats> statvfs(const std::filesystem::path& path) = 0;

  // Extended attributes of the path itself (links are not followed).
  virtual Outcome<std::string> get_xattr(const std::filesystem::path& path, const std::string& name) = 0;
  virtual Outcome<void> set_xattr(const std::filesystem::path& path, const std::string& name,
                                  std::string_view value) = 0;
  virtual Outcome<void> remove_xattr(const std::filesystem::path& path, const std::string& name) = 0;

  // Work inside a folder the user chose, relative to a handle of it: no name below the
  // handle is looked up through a link or out of it (openat2 with RESOLVE_BENEATH and
  // RESOLVE_NO_SYMLINKS: ELOOP for a link on the way, EXDEV for a way out), whatever
  // changes meanwhile. `relative` is a relative path; the defaults make the calls.
  // A handle (O_PATH) of the folder at `path`. Links on the way to it are followed, a link
  // at its last name is not (ENOTDIR, as for a file there).
  virtual Outcome<File> open_folder(const std::filesystem::path& path);
  // open() of `relative` below `folder` (empty: the folder itself); a link at its end is ELOOP.
  virtual Outcome<File> open_beneath(const File& folder, const std::filesystem::path& relative, const OpenMode& mode);
  // mkdir of `relative` below `folder` (its parent must exist).
  virtual Outcome<void> make_folder_beneath(const File& folder, const std::filesystem::path& relative, mode_t mode);
  // renameat2 of `from` to `to`, both below `folder`; without `replace`, EEXIST when `to` exists.
  virtual Outcome<void> rename_beneath(const File& folder, const std::filesystem::path& from,
                                       const std::filesystem::path& to, bool replace);
  // unlinkat of the file or link `relative`, or of the empty folder.
  virtual Outcome<void> remove_beneath(const File& folder, const std::filesystem::path& relative);
  // fstatat of `relative` itself (a link is described, not followed); empty: the folder.
  virtual Outcome<FileInfo> lstat_beneath(const File& folder, const std::filesystem::path& relative);
  // The entries of the folder `relative` below `folder` (empty: itself), each with its lstat.
  virtual Outcome<std::vector<FolderEntryInfo>> list_beneath(const File& folder, const std::filesystem::path& relative);
};

// The operating system's file system.
FileSystem& real_file_system();

// Test hook: the real file system behaves as if renameat2 did not know
// RENAME_NOREPLACE, so rename_no_replace takes its lstat-then-rename path.
void set_no_replace_unsupported_for_test(bool unsupported);
// Test hook: every openat2 of the real file system fails with `error` (ENOSYS as on an old
// kernel, EPERM as under a sandbox's seccomp filter); 0 ends it.
void set_openat2_refused_for_test(int error);

// Writes all of `data`, retrying short writes.
[[nodiscard]] Outcome<void> write_all(FileSystem& files, File& file, std::string_view data);

enum class Links { Follow, Refuse };
// Opens `path` without waiting (a FIFO or device put in a file's place would block a
// plain open or read for ever) and reads it only when it is a regular file: EISDIR for
// a folder, EINVAL for anything else, ELOOP for a link with Links::Refuse. For the
// program's private files, which nothing else should have replaced.
[[nodiscard]] Outcome<File> open_regular_file(FileSystem& files, const std::filesystem::path& path, Links links);
[[nodiscard]] Outcome<std::string> read_regular_file(FileSystem& files, const std::filesystem::path& path,
                                                     Links links = Links::Refuse);

// Where a failed copy_file stopped.
struct CopyError {
  enum class Step { OpenSource, CreateTarget, SetMode, Read, Write, Sync, Close };
  Step step;
  std::error_code code;
};
// Copies a regular file's bytes to a new file (never over an existing one) with
// the permission bits `mode`, synced before it is closed. A copy that fails part-way removes what it wrote.
// With `sync_target` false the caller makes the copy durable itself (sync_volume)
// before relying on it.
[[nodiscard]] Expected<void, CopyError> copy_file(FileSystem& files, const std::filesystem::path& from,
                                                  const std::filesystem::path& to, mode_t mode = 0644,
                                                  bool sync_target = true);

// Visits every entry below `root` depth first, a folder before what it holds;
// links are reported, never followed. `visit` returns false to skip a folder's
// content. Stops at the first folder that cannot be listed.
[[nodiscard]] Outcome<void> walk(FileSystem& files, const std::filesystem::path& root,
                                 const std::function<bool(const std::filesystem::path&, FileType)>& visit);

// Creates the folder and any missing parents (an existing folder is fine; a file
// in the way is ENOTDIR). Each folder it makes is synced into its parent before the
// next step, so the whole path outlives a power cut once this returns.
[[nodiscard]] Outcome<void> make_folders(FileSystem& files, const std::filesystem::path& path, mode_t mode = 0777);
// Removes `path` and, when it is a folder, everything below it; links are
// removed, never followed. A missing path is no error.
[[nodiscard]] Outcome<void> remove_tree(FileSystem& files, const std::filesystem::path& path);

// True when `path` is `base` or lies below it (whole components).
bool is_at_or_below(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace tessaran::fs
