/*
 * Carries out file operations with Linux system calls behind the virtual FileSystem interface, and
 * builds copying, walking, folder creation and tree removal on top of it. Failures come back as
 * Outcome values holding the errno. The free functions near the end take the FileSystem as a
 * parameter, so a substitute such as a test double sees the calls they make. The beneath
 * operations start from an open folder descriptor and reach parents through openat2, which keeps
 * the lookup inside that folder. File owns its descriptor and closes it when destroyed, so an
 * early return leaks none.
 */
#include "base/fs/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

namespace tessaran::fs {

namespace stdfs = std::filesystem;

namespace {

// While true, rename_no_replace and rename_beneath skip renameat2 and take their check-then-rename
// path, which otherwise runs only where the flag is refused.
std::atomic<bool> pretend_no_replace_unsupported{false};
// Holds an errno rather than a flag: 0 lets open_at ask the kernel, and any other value is
// returned as its failure.
std::atomic<int> pretend_openat2_refused{0};

// Call this before anything else that can change errno; paths that must clean up first keep errno
// in a local instead.
tl::unexpected<std::error_code> last_error() { return failure(errno); }

FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Folder;
  if (S_ISLNK(mode)) return FileType::Link;
  return FileType::Other;
}

FileInfo info_of(const struct stat& raw) {
  FileInfo info;
  info.type = type_of(raw.st_mode);
  info.size = static_cast<std::uint64_t>(raw.st_size);
  info.modified = raw.st_mtim;
  info.inode = raw.st_ino;
  // Drops the type bits, already held in `type`, and keeps the permissions with set-uid, set-gid
  // and sticky: 0100644 becomes 0644.
  info.mode = raw.st_mode & 07777;
  info.device = raw.st_dev;
  return info;
}

// Copies at least this large start their writeback at once when the caller flushes later.
constexpr std::uint64_t kWritebackFrom = 64 * 1024;

// Clamps to the maximum instead of wrapping. Dividing first keeps the test itself from
// overflowing, and a != 0 guards that division. With a and b both 2^32, max / a is 2^32 - 1, b is
// larger, so the maximum is returned.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Every entry of an open folder with what fstatat says of it (an entry gone meanwhile is
// left out); closes the folder.
Outcome<std::vector<FolderEntryInfo>> read_folder_info(DIR* dir) {
  std::vector<FolderEntryInfo> entries;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared in each round because a skipped entry leaves ENOENT behind.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat raw {};
    if (::fstatat(::dirfd(dir), entry->d_name, &raw, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      // Saved first, since closedir may overwrite errno.
      const int error = errno;
      ::closedir(dir);
      return failure(error);
    }
    entries.push_back(FolderEntryInfo{std::string(name), info_of(raw)});
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return failure(error);
  return entries;
}

// Has no fields, so one shared instance serves every caller. What it does not override, such as
// info, sync_folder and the beneath calls, comes from the FileSystem definitions further down.
class RealFileSystem final : public FileSystem {
 public:
  Outcome<File> open(const stdfs::path& path, const OpenMode& mode) override {
    for (;;) {
      // O_CLOEXEC keeps the descriptor from programs started later, and O_NOCTTY keeps a terminal
      // from becoming the controlling one. The umask still cuts create_mode.
      const int fd = ::open(path.c_str(), mode.flags | O_CLOEXEC | O_NOCTTY, mode.create_mode);
      if (fd >= 0) return File(fd, path);
      if (errno != EINTR) return last_error();
    }
  }

  Outcome<std::size_t> read(File& file, char* buffer, std::size_t size) override {
    for (;;) {
      const ssize_t got = ::read(file.descriptor(), buffer, size);
      // May be fewer bytes than asked for; 0 is the end of the file, which the reading loops below
      // use to stop.
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return last_error();
    }
  }

  Outcome<std::size_t> write(File& file, const char* data, std::size_t size) override {
    for (;;) {
      const ssize_t written = ::write(file.descriptor(), data, size);
      // May be a short count; write_all repeats the call for the rest.
      if (written >= 0) return static_cast<std::size_t>(written);
      if (errno != EINTR) return last_error();
    }
  }

  // The null offsets make the kernel use and advance both files' own positions. copy_file depends
  // on this: its read and write loop carries on exactly where the last transfer stopped.
  Outcome<std::size_t> transfer(File& from, File& to, std::size_t size) override {
    for (;;) {
      const ssize_t copied = ::copy_file_range(from.descriptor(), nullptr, to.descriptor(), nullptr, size, 0);
      if (copied >= 0) return static_cast<std::size_t>(copied);
      if (errno != EINTR) break;
    }
    // Across file systems copy_file_range refuses (EXDEV); sendfile copies between any two files.
    for (;;) {
      const ssize_t sent = ::sendfile(to.descriptor(), from.descriptor(), nullptr, size);
      if (sent >= 0) return static_cast<std::size_t>(sent);
      if (errno != EINTR) return last_error();
    }
  }

  Outcome<void> sync(File& file) override {
    if (::fsync(file.descriptor()) != 0) return last_error();
    return {};
  }

  Outcome<void> sync_volume(File& file) override {
    // Flushes the whole file system that holds the file, not just the file.
    if (::syncfs(file.descriptor()) != 0) return last_error();
    return {};
  }

  Outcome<void> start_writeback(File& file) override {
    // Offset 0 with length 0 covers the whole file. This only starts the writing and does not
    // wait, so it is no replacement for sync.
    if (::sync_file_range(file.descriptor(), 0, 0, SYNC_FILE_RANGE_WRITE) != 0) return last_error();
    return {};
  }

  Outcome<void> close(File& file) override {
    // The descriptor is gone whatever close says, so it is never closed twice.
    if (::close(file.release()) != 0) return last_error();
    return {};
  }

  Outcome<void> set_times(File& file, const timespec& accessed, const timespec& modified) override {
    const timespec times[2] = {accessed, modified};
    if (::futimens(file.descriptor(), times) != 0) return last_error();
    return {};
  }

  Outcome<void> set_mode(File& file, mode_t mode) override {
    if (::fchmod(file.descriptor(), mode) != 0) return last_error();
    return {};
  }

  Outcome<void> rename_no_replace(const stdfs::path& from, const stdfs::path& to) override {
    if (!pretend_no_replace_unsupported.load()) {
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
      const int error = errno;
      // These three can mean that the flag is not supported, so the fallback is tried. Any other
      // error, such as EEXIST, is the real answer.
      if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return failure(error);
    }
    // The file system refuses the flag: check, then rename. Only a short window
    // remains in which a new file at `to` could be replaced.
    struct stat info {};
    // lstat rather than stat, so a dangling link at `to` counts as taken.
    if (::lstat(to.c_str(), &info) == 0) return failure(EEXIST);
    // Only ENOENT shows that the name is free; after any other error nothing is renamed.
    if (errno != ENOENT) return last_error();
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
  }

  Outcome<void> rename(const stdfs::path& from, const stdfs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
  }

  Outcome<void> remove(const stdfs::path& path) override {
    // Takes a file, a link or an empty folder; a folder with entries fails, which is why
    // remove_tree empties it first.
    if (::remove(path.c_str()) != 0) return last_error();
    return {};
  }

  Outcome<void> make_folder(const stdfs::path& path, mode_t mode) override {
    if (::mkdir(path.c_str(), mode) != 0) return last_error();
    return {};
  }

  // Follows links, so make_folders accepts a link to a folder as a folder.
  Outcome<FileInfo> stat(const stdfs::path& path) override {
    struct stat raw {};
    if (::stat(path.c_str(), &raw) != 0) return last_error();
    return info_of(raw);
  }

  // Describes a link itself, which keeps remove_tree from descending through one.
  Outcome<FileInfo> lstat(const stdfs::path& path) override {
    struct stat raw {};
    if (::lstat(path.c_str(), &raw) != 0) return last_error();
    return info_of(raw);
  }

  Outcome<std::vector<FolderEntry>> list_folder(const stdfs::path& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return last_error();
    std::vector<FolderEntry> entries;
    for (;;) {
      // Cleared so that a null from readdir can be told apart as end or error, as in
      // read_folder_info.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Other stays for sockets, FIFOs and devices, and also when the fstatat below fails: such an
      // entry is still listed, where read_folder_info would leave it out or fail.
      FolderEntry item{std::string(name), FileType::Other};
      switch (entry->d_type) {
        case DT_REG:
          item.type = FileType::Regular;
          break;
        case DT_DIR:
          item.type = FileType::Folder;
          break;
        case DT_LNK:
          item.type = FileType::Link;
          break;
        case DT_UNKNOWN: {
          // Some file systems do not say; ask.
          struct stat raw {};
          if (::fstatat(::dirfd(dir), entry->d_name, &raw, AT_SYMLINK_NOFOLLOW) == 0) item.type = type_of(raw.st_mode);
          break;
        }
        default:
          break;
      }
      entries.push_back(std::move(item));
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0) return failure(error);
    return entries;
  }

  // One descriptor for the folder and fstatat on it, rather than a path lookup per entry.
  Outcome<std::vector<FolderEntryInfo>> list_folder_info(const stdfs::path& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return last_error();
    return read_folder_info(dir);
  }

  Outcome<VolumeStats> statvfs(const stdfs::path& path) override {
    struct statvfs raw {};
    if (::statvfs(path.c_str(), &raw) != 0) return last_error();
    // f_bavail counts the blocks open to unprivileged users, and both counts are in units of
    // f_frsize: 1000 blocks of 4096 give 4096000 bytes.
    return VolumeStats{saturating_product(raw.f_bavail, raw.f_frsize), saturating_product(raw.f_blocks, raw.f_frsize)};
  }

  Outcome<std::string> get_xattr(const stdfs::path& path, const std::string& name) override {
    for (;;) {
      // A null buffer of size 0 asks only for the length. The l form reads the attribute of a link
      // itself, not of its target.
      const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
      if (size < 0) return last_error();
      std::string value(static_cast<std::size_t>(size), '\0');
      const ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
      if (got >= 0) {
        // The value may have shrunk since its length was asked, so the string is cut to what was
        // really read.
        value.resize(static_cast<std::size_t>(got));
        return value;
      }
      if (errno != ERANGE) return last_error();
      // It grew between the two calls: ask again.
    }
  }

  Outcome<void> set_xattr(const stdfs::path& path, const std::string& name, std::string_view value) override {
    // Flags of 0 create the attribute or replace an existing one.
    if (::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) return last_error();
    return {};
  }

  Outcome<void> remove_xattr(const stdfs::path& path, const std::string& name) override {
    if (::lremovexattr(path.c_str(), name.c_str()) != 0) return last_error();
    return {};
  }
};

}  // namespace

Outcome<void> FileSystem::sync_volume(File& file) { return sync(file); }

// Asks the descriptor, not the path, so the answer is about the opened file even if its name has
// since been moved or reused.
Outcome<FileInfo> FileSystem::info(File& file) {
  struct stat raw {};
  if (::fstat(file.descriptor(), &raw) != 0) return last_error();
  return info_of(raw);
}

Outcome<void> FileSystem::start_writeback(File&) { return {}; }

// Makes changes to the names in a folder durable. The folder is closed even when the sync fails,
// and the sync error is reported ahead of a close error.
Outcome<void> FileSystem::sync_folder(const stdfs::path& folder) {
  auto opened = open(folder, OpenMode{O_RDONLY | O_DIRECTORY, 0});
  if (!opened) return propagate(opened);
  auto synced = sync(*opened);
  auto closed = close(*opened);
  if (!synced) return synced;
  return closed;
}

// This failure is harmless to copy_file, which then copies everything through read and write.
Outcome<std::size_t> FileSystem::transfer(File&, File&, std::size_t) { return failure(ENOTSUP); }

// Looks up each listed name again with lstat. An entry removed between the two steps is left out,
// while any other error fails the whole listing.
Outcome<std::vector<FolderEntryInfo>> FileSystem::list_folder_info(const stdfs::path& path) {
  auto listed = list_folder(path);
  if (!listed) return propagate(listed);
  std::vector<FolderEntryInfo> entries;
  entries.reserve(listed->size());
  for (FolderEntry& entry : *listed) {
    auto info = lstat(path / entry.name);
    if (!info) {
      if (info.error().value() == ENOENT) continue;
      return propagate(info);
    }
    entries.push_back(FolderEntryInfo{std::move(entry.name), *info});
  }
  return entries;
}

namespace {

// The first flag refuses a lookup that leaves the starting folder, through ".." for example; the
// second refuses links along the way.
constexpr std::uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;

// openat2 relative to `dir`; an empty path is the folder itself.
Outcome<File> open_at(int dir, const stdfs::path& relative, int flags, mode_t mode, const stdfs::path& shown) {
  open_how how{};
  // openat2 refuses O_PATH with any flag beyond O_DIRECTORY, O_NOFOLLOW and O_CLOEXEC.
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | ((flags & O_PATH) != 0 ? 0 : O_NOCTTY));
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = kBeneath;
  // The kernel answers an empty path with ENOENT, so the folder is named by a dot.
  const char* name = relative.empty() ? "." : relative.c_str();
  // The same error RESOLVE_BENEATH gives for leaving the folder.
  if (relative.is_absolute()) return failure(EXDEV);
  if (const int refused = pretend_openat2_refused.load(); refused != 0) return failure(refused);
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof(how));
    if (fd >= 0) return File(static_cast<int>(fd), shown);
    // EAGAIN means that a rename or mount elsewhere raced with the lookup and the kernel could not
    // be sure it stayed beneath, so it is tried again.
    if (errno != EINTR && errno != EAGAIN) return last_error();
  }
}

// The parent of `relative` opened beneath `folder`, and the last name; the name is never
// empty, "." or "..".
struct Parent {
  // Stays empty when the parent is the caller's own folder.
  File handle;
  // Borrowed from `handle` or from the caller's folder, so it is valid only while both live, and
  // is not closed through this field.
  int fd = -1;
  std::string name;
};
// Splits the path after normalising its text: "a/./b/c" opens "a/b" and names "c", while "x" uses
// the folder's own descriptor. "a/b/" has an empty last name and gives EINVAL. "a/../b" becomes
// "b" without a look at "a", and "../x" leaves "..", which open_at refuses.
Outcome<Parent> parent_beneath(const File& folder, const stdfs::path& relative) {
  const stdfs::path normal = relative.lexically_normal();
  std::string name = normal.filename().string();
  if (relative.is_absolute()) return failure(EXDEV);
  if (name.empty() || name == "." || name == "..") return failure(EINVAL);
  Parent parent;
  parent.name = std::move(name);
  const stdfs::path above = normal.parent_path();
  if (above.empty()) {
    parent.fd = folder.descriptor();
    return parent;
  }
  // O_PATH is enough for a handle that only serves as the start of *at calls, and needs no read
  // permission on the folder.
  auto opened = open_at(folder.descriptor(), above, O_PATH | O_DIRECTORY, 0, folder.path() / above);
  if (!opened) return propagate(opened);
  parent.handle = std::move(*opened);
  // Moving a File keeps its descriptor number, so this copy stays right when the Parent is
  // returned.
  parent.fd = parent.handle.descriptor();
  return parent;
}

}  // namespace

// The O_PATH handle is a fixed starting point for the beneath calls: it keeps meaning the same
// folder if the path is renamed. It cannot be read or synced itself.
Outcome<File> FileSystem::open_folder(const stdfs::path& path) {
  // A trailing separator would make O_NOFOLLOW follow a link at the end.
  std::string name = path.string();
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  for (;;) {
    const int fd = ::open(name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return File(fd, path);
    if (errno != EINTR) return last_error();
  }
}

Outcome<File> FileSystem::open_beneath(const File& folder, const stdfs::path& relative, const OpenMode& mode) {
  return open_at(folder.descriptor(), relative, mode.flags, mode.create_mode, folder.path() / relative);
}

Outcome<void> FileSystem::make_folder_beneath(const File& folder, const stdfs::path& relative, mode_t mode) {
  auto parent = parent_beneath(folder, relative);
  if (!parent) return propagate(parent);
  // An existing last name, even a link, gives EEXIST and is not followed.
  if (::mkdirat(parent->fd, parent->name.c_str(), mode) != 0) return last_error();
  return {};
}

Outcome<void> FileSystem::rename_beneath(const File& folder, const stdfs::path& from, const stdfs::path& to,
                                         bool replace) {
  // Both parents are resolved before anything changes, so a bad source or target path leaves the
  // disk as it was.
  auto source = parent_beneath(folder, from);
  if (!source) return propagate(source);
  auto target = parent_beneath(folder, to);
  if (!target) return propagate(target);
  if (replace) {
    if (::renameat(source->fd, source->name.c_str(), target->fd, target->name.c_str()) != 0) return last_error();
    return {};
  }
  // Same fallback as rename_no_replace, with the same short window, but both names are taken
  // relative to the parents opened above.
  if (!pretend_no_replace_unsupported.load()) {
    if (::renameat2(source->fd, source->name.c_str(), target->fd, target->name.c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    }
    const int error = errno;
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return failure(error);
  }
  struct stat info {};
  if (::fstatat(target->fd, target->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return failure(EEXIST);
  if (errno != ENOENT) return last_error();
  if (::renameat(source->fd, source->name.c_str(), target->fd, target->name.c_str()) != 0) return last_error();
  return {};
}

Outcome<void> FileSystem::remove_beneath(const File& folder, const stdfs::path& relative) {
  auto parent = parent_beneath(folder, relative);
  if (!parent) return propagate(parent);
  if (::unlinkat(parent->fd, parent->name.c_str(), 0) == 0) return {};
  // Linux answers EISDIR when unlinkat meets a folder, so only then is it tried as one. A folder
  // that still has entries fails.
  if (errno != EISDIR) return last_error();
  if (::unlinkat(parent->fd, parent->name.c_str(), AT_REMOVEDIR) != 0) return last_error();
  return {};
}

Outcome<FileInfo> FileSystem::lstat_beneath(const File& folder, const stdfs::path& relative) {
  struct stat raw {};
  // An empty path has no last name and parent_beneath would refuse it, so the folder's own
  // descriptor is asked.
  if (relative.empty()) {
    if (::fstat(folder.descriptor(), &raw) != 0) return last_error();
    return info_of(raw);
  }
  auto parent = parent_beneath(folder, relative);
  if (!parent) return propagate(parent);
  if (::fstatat(parent->fd, parent->name.c_str(), &raw, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  return info_of(raw);
}

Outcome<std::vector<FolderEntryInfo>> FileSystem::list_beneath(const File& folder, const stdfs::path& relative) {
  // Opened afresh because `folder` may be an O_PATH handle, from which entries cannot be read.
  auto opened = open_at(folder.descriptor(), relative, O_RDONLY | O_DIRECTORY, 0, folder.path() / relative);
  if (!opened) return propagate(opened);
  // On success the stream owns the descriptor and read_folder_info closes it, so `opened` must let
  // go or it would be closed twice. On failure `opened` still owns and closes it.
  DIR* dir = ::fdopendir(opened->descriptor());
  if (dir == nullptr) return last_error();
  (void)opened->release();
  return read_folder_info(dir);
}

OpenMode OpenMode::read() { return OpenMode{O_RDONLY, 0}; }
// O_EXCL fails with EEXIST if the name is taken, even by a dangling link. copy_file relies on this
// when it deletes its target after a failure.
OpenMode OpenMode::create_new(mode_t mode) { return OpenMode{O_WRONLY | O_CREAT | O_EXCL, mode}; }
// An existing file is emptied but keeps its own mode; `mode` counts only when the file is created.
OpenMode OpenMode::replace(mode_t mode) { return OpenMode{O_WRONLY | O_CREAT | O_TRUNC, mode}; }
// Does not create or truncate, so old bytes beyond those written stay.
OpenMode OpenMode::write_existing() { return OpenMode{O_WRONLY, 0}; }

// An error from close is lost here. Code that needs it calls FileSystem::close, which releases the
// descriptor first and leaves nothing to do.
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// Leaves -1 in the source, so only one of the two closes the descriptor.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

// The caller must close the result; a second call returns -1.
int File::release() { return std::exchange(fd_, -1); }

// Built on first use and shared from then on; it is also what FaultyFileSystem wraps by default.
FileSystem& real_file_system() {
  static RealFileSystem instance;
  return instance;
}

// Applies to the whole process until set back to false.
void set_no_replace_unsupported_for_test(bool unsupported) { pretend_no_replace_unsupported.store(unsupported); }

void set_openat2_refused_for_test(int error) { pretend_openat2_refused.store(error); }

// With 10 bytes and a first write of 4, the loop goes on with the last 6. On an error, what was
// already written stays in the file.
Outcome<void> write_all(FileSystem& files, File& file, std::string_view data) {
  while (!data.empty()) {
    auto written = files.write(file, data.data(), data.size());
    if (!written) return propagate(written);
    // A write that takes nothing and gives no error would loop for ever.
    if (*written == 0) return failure(EIO);
    data.remove_prefix(*written);
  }
  return {};
}

namespace {

// Takes the Outcome of the open itself, so a failed open passes straight through. After a read
// error the File closes itself on return.
Outcome<std::string> read_rest(FileSystem& files, Outcome<File> file) {
  if (!file) return propagate(file);
  std::string content;
  char buffer[16384];
  for (;;) {
    auto got = files.read(*file, buffer, sizeof buffer);
    if (!got) return propagate(got);
    if (*got == 0) break;
    content.append(buffer, *got);
  }
  (void)files.close(*file);  // read-only: nothing is lost if close complains
  return content;
}

}  // namespace

Outcome<File> open_regular_file(FileSystem& files, const stdfs::path& path, Links links) {
  // O_NONBLOCK only keeps the open of a FIFO from waiting for a writer: it changes
  // nothing for a regular file's reads.
  auto file = files.open(path, OpenMode{O_RDONLY | O_NONBLOCK | (links == Links::Refuse ? O_NOFOLLOW : 0), 0});
  if (!file) return file;
  // The type is read from the open descriptor, so the file checked is the very file the caller
  // reads, even if the path changes meanwhile.
  auto info = files.info(*file);
  if (!info) return propagate(info);
  if (info->type != FileType::Regular) return failure(info->type == FileType::Folder ? EISDIR : EINVAL);
  return file;
}

Outcome<std::string> read_regular_file(FileSystem& files, const stdfs::path& path, Links links) {
  return read_rest(files, open_regular_file(files, path, links));
}

Expected<void, CopyError> copy_file(FileSystem& files, const stdfs::path& from, const stdfs::path& to, mode_t mode,
                                    bool sync_target) {
  using Step = CopyError::Step;
  auto stop = [](Step step, std::error_code code) { return tl::unexpected(CopyError{step, code}); };
  // The source is opened first, so a missing one leaves no empty target behind.
  auto source = files.open(from, OpenMode::read());
  if (!source) return stop(Step::OpenSource, source.error());
  auto target = files.open(to, OpenMode::create_new(mode));
  if (!target) return stop(Step::CreateTarget, target.error());
  // From here a failure removes the partial copy; the target was new, so it is ours.
  auto abandon = [&](Step step, std::error_code code) {
    (void)files.close(*target);
    (void)files.remove(to);
    return stop(step, code);
  };
  // The umask cut the mode at creation; this sets it exactly. With mode 0666 and umask 022 the
  // file starts as 0644 and becomes 0666 here.
  if (auto moded = files.set_mode(*target, mode); !moded) return abandon(Step::SetMode, moded.error());
  // Inside the kernel while it can; read and write take over where it stopped, so
  // they also meet and report any real fault, and they confirm the end of the file.
  std::uint64_t copied = 0;
  for (;;) {
    auto moved = files.transfer(*source, *target, std::size_t(1) << 30);
    // An error is not reported here, because the read loop below takes over in either case. A 100
    // KiB file moved in one call gives copied = 102400, then a transfer of 0 and a read of 0;
    // being over 65536, it gets its writeback started when sync_target is false.
    if (!moved || *moved == 0) break;
    copied += *moved;
  }
  constexpr std::size_t kBufferSize = std::size_t(1) << 20;
  const std::unique_ptr<char[]> buffer(new char[kBufferSize]);  // not zeroed: read fills what is used
  for (;;) {
    auto got = files.read(*source, buffer.get(), kBufferSize);
    if (!got) return abandon(Step::Read, got.error());
    if (*got == 0) break;
    if (auto written = write_all(files, *target, std::string_view(buffer.get(), *got)); !written) {
      return abandon(Step::Write, written.error());
    }
    copied += *got;
  }
  if (sync_target) {
    if (auto synced = files.sync(*target); !synced) return abandon(Step::Sync, synced.error());
  } else if (copied >= kWritebackFrom) {
    // Only a head start for the caller's flush, so a refusal changes nothing. Small
    // files are left to the flush, which writes them out together.
    (void)files.start_writeback(*target);
  }
  // Close can be the first to report a failed write, so its result counts. The descriptor is gone
  // by then, so the target is only removed, not closed again as in `abandon`.
  if (auto closed = files.close(*target); !closed) {
    (void)files.remove(to);
    return stop(Step::Close, closed.error());
  }
  (void)files.close(*source);
  return {};
}

// Visits a folder before its contents; returning false skips them, and for other types the result
// is ignored. Links are visited but not entered, so a link cycle cannot trap the walk. A folder
// that cannot be listed ends the whole walk.
Outcome<void> walk(FileSystem& files, const stdfs::path& root,
                   const std::function<bool(const stdfs::path&, FileType)>& visit) {
  auto entries = files.list_folder(root);
  if (!entries) return propagate(entries);
  for (const FolderEntry& entry : *entries) {
    const stdfs::path path = root / entry.name;
    const bool descend = visit(path, entry.type);
    if (entry.type == FileType::Folder && descend) {
      if (auto inner = walk(files, path, visit); !inner) return inner;
    }
  }
  return {};
}

// Works from the outermost missing folder inwards. For /a/b/c with only /a present, it makes /a/b
// and syncs /a, then makes /a/b/c and syncs /a/b.
Outcome<void> make_folders(FileSystem& files, const stdfs::path& path, mode_t mode) {
  if (path.empty()) return {};
  if (auto info = files.stat(path)) {
    if (info->type == FileType::Folder) return {};
    return failure(ENOTDIR);
  } else if (info.error().value() != ENOENT) {
    return propagate(info);
  }
  const stdfs::path parent = path.parent_path();
  // The parent of "/" is "/" itself, so without this test the recursion would not end. A relative
  // "x" has an empty parent, which the first line accepts.
  if (parent != path) {
    if (auto made = make_folders(files, parent, mode); !made) return made;
  }
  auto made = files.make_folder(path, mode);
  // Someone else may have made it meanwhile.
  if (!made && made.error().value() == EEXIST) {
    // EEXIST alone does not say what was made: a folder is success, anything else keeps the error.
    auto info = files.stat(path);
    if (info && info->type == FileType::Folder) return {};
  }
  if (!made) return made;
  // A new folder is only a name in its parent until that is synced: a power cut would take
  // it, and every file put in it since, however well each file was synced.
  if (parent != path && !parent.empty()) return files.sync_folder(parent);
  return {};
}

// Empties a folder before removing it, and removes a link without touching its target. The first
// failure stops the work and leaves the rest in place; a path already gone counts as success.
Outcome<void> remove_tree(FileSystem& files, const stdfs::path& path) {
  auto info = files.lstat(path);
  if (!info) {
    if (info.error().value() == ENOENT) return {};
    return propagate(info);
  }
  if (info->type == FileType::Folder) {
    auto entries = files.list_folder(path);
    if (!entries) return propagate(entries);
    for (const FolderEntry& entry : *entries) {
      if (auto removed = remove_tree(files, path / entry.name); !removed) return removed;
    }
  }
  auto removed = files.remove(path);
  if (!removed && removed.error().value() == ENOENT) return {};
  return removed;
}

// Compares whole components, so /a/bc is not below /a/b, while a path equal to `base` counts. It
// works on the text alone: links and ".." are not resolved, and an empty base matches every path.
bool is_at_or_below(const stdfs::path& path, const stdfs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    if (b->empty()) continue;  // a trailing separator
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != *b) return false;
    ++p;
  }
  return true;
}

}  // namespace tessaran::fs
