#pragma once

// A file system that fails on cue, for tests: it passes every call on to
// another file system unless a scripted fault matches it first.
//
//   fs::FaultyFileSystem files;
//   files.add({.op = fs::Op::RenameNoReplace, .error = EXDEV});  // "another file system"
//   files.fail_writes_after(4096);                               // then ENOSPC
//   files.add({.op = fs::Op::Open, .path = file, .skip = 1, .before = rewrite});  // changed under it
//   auto moved = move_local_folder(from, to, false, files);

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/fs/file_system.h"

namespace tessaran::fs {

enum class Op {
  Open,
  Read,
  Write,
  Sync,
  Close,
  SetTimes,
  SetMode,
  RenameNoReplace,
  Rename,
  Remove,
  MakeFolder,
  Stat,
  Lstat,
  ListFolder,
  Statvfs,
  GetXattr,
  SetXattr,
  RemoveXattr,
  OpenFolder,
  OpenBeneath,
  MakeFolderBeneath,
  RenameBeneath,
  RemoveBeneath,
  LstatBeneath,
  ListBeneath,
};

std::string_view op_name(Op op);

struct Fault {
  Op op = Op::Open;
  int error = EIO;
  // Only calls on this path or below it (either path of a rename); any when unset.
  std::optional<std::filesystem::path> path = std::nullopt;
  // Matching calls that pass before the first failure.
  int skip = 0;
  // Failures before the fault is spent; negative for ever.
  int times = -1;
  // When set, the matching call does not fail: this runs first (another process
  // changing the disk at that moment), then the call goes on.
  std::function<void()> before = nullptr;
};

// One call seen, in order (for a rename, `path` is the source and `other` the target).
struct Call {
  Op op;
  std::filesystem::path path;
  std::filesystem::path other;
};

class FaultyFileSystem final : public FileSystem {
 public:
  explicit FaultyFileSystem(FileSystem& inner = real_file_system()) : inner_(inner) {}

  void add(Fault fault);
  // Writes succeed until `bytes` in all were written; the write that crosses the
  // limit is cut short there and every later one fails with `error`.
  void fail_writes_after(std::uint64_t bytes, int error = ENOSPC);
  // Acts out a crash: the `nth` (from 1) matching call and every call after it
  // fail with EIO and change nothing, so the disk stays as the crash left it.
  void crash_before(Op op, int nth = 1, std::optional<std::filesystem::path> path = std::nullopt);
  // Acts out a crash at once: every later call fails as above.
  void crash_now();
  bool crashed() const;
  std::uint64_t bytes_written() const;
  std::vector<Call> calls() const;

  Outcome<File> open(const std::filesystem::path& path, const OpenMode& mode) override;
  Outcome<std::size_t> read(File& file, char* buffer, std::size_t size) override;
  Outcome<std::size_t> write(File& file, const char* data, std::size_t size) override;
  Outcome<void> sync(File& file) override;
  Outcome<void> close(File& file) override;
  Outcome<void> set_times(File& file, const timespec& accessed, const timespec& modified) override;
  Outcome<void> set_mode(File& file, mode_t mode) override;
  Outcome<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Outcome<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Outcome<void> remove(const std::filesystem::path& path) override;
  Outcome<void> make_folder(const std::filesystem::path& path, mode_t mode) override;
  Outcome<FileInfo> stat(const std::filesystem::path& path) override;
  Outcome<FileInfo> lstat(const std::filesystem::path& path) override;
  Outcome<std::vector<FolderEntry>> list_folder(const std::filesystem::path& path) override;
  Outcome<VolumeStats> statvfs(const std::filesystem::path& path) override;
  Outcome<std::string> get_xattr(const std::filesystem::path& path, const std::string& name) override;
  Outcome<void> set_xattr(const std::filesystem::path& path, const std::string& name, std::string_view value) override;
  Outcome<void> remove_xattr(const std::filesystem::path& path, const std::string& name) override;
  // The calls below a handle match faults by the handle's path joined with `relative`.
  Outcome<File> open_folder(const std::filesystem::path& path) override;
  Outcome<File> open_beneath(const File& folder, const std::filesystem::path& relative, const OpenMode& mode) override;
  Outcome<void> make_folder_beneath(const File& folder, const std::filesystem::path& relative, mode_t mode) override;
  Outcome<void> rename_beneath(const File& folder, const std::filesystem::path& from, const std::filesystem::path& to,
                               bool replace) override;
  Outcome<void> remove_beneath(const File& folder, const std::filesystem::path& relative) override;
  Outcome<FileInfo> lstat_beneath(const File& folder, const std::filesystem::path& relative) override;
  Outcome<std::vector<FolderEntryInfo>> list_beneath(const File& folder,
                                                     const std::filesystem::path& relative) override;

 private:
  struct CrashPoint {
    Op op;
    int remaining;
    std::optional<std::filesystem::path> path;
  };
  // The errno a call meets (0: pass it on), after recording it and running the
  // action due before it.
  int check(Op op, const std::filesystem::path& path, const std::filesystem::path& other = {});
  int check_locked(Op op, const std::filesystem::path& path, const std::filesystem::path& other,
                   std::function<void()>& action);

  FileSystem& inner_;
  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
  std::optional<CrashPoint> crash_point_;
  bool crashed_ = false;
  std::optional<std::uint64_t> write_limit_;
  int write_limit_error_ = ENOSPC;
  std::uint64_t written_ = 0;
  std::vector<Call> calls_;
};

}  // namespace tessaran::fs
