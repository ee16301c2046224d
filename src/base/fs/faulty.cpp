/*
 * Wraps another file system and can make chosen calls fail, run an action before them, cut writes
 * short or act as if the process had died. Each operation first asks check() for an errno, and
 * zero lets it go on to inner_. One mutex guards the call list, the faults, the byte count and the
 * crash state; it is not held while an action or inner_ runs.
 */
#include "base/fs/faulty.h"

#include <algorithm>

namespace tessaran::fs {

namespace stdfs = std::filesystem;

namespace {

// No wanted path matches every call. Otherwise a folder also covers what lies below it, and a call
// with two paths matches on either one.
bool path_matches(const std::optional<stdfs::path>& wanted, const stdfs::path& path, const stdfs::path& other) {
  if (!wanted) return true;
  return is_at_or_below(path, *wanted) || (!other.empty() && is_at_or_below(other, *wanted));
}

}  // namespace

std::string_view op_name(Op op) {
  // Having no default lets the compiler warn when a new Op lacks a name; the return after the
  // switch serves values outside the enumerators.
  switch (op) {
    case Op::Open:
      return "open";
    case Op::Read:
      return "read";
    case Op::Write:
      return "write";
    case Op::Sync:
      return "sync";
    case Op::Close:
      return "close";
    case Op::SetTimes:
      return "set_times";
    case Op::SetMode:
      return "set_mode";
    case Op::RenameNoReplace:
      return "rename_no_replace";
    case Op::Rename:
      return "rename";
    case Op::Remove:
      return "remove";
    case Op::MakeFolder:
      return "make_folder";
    case Op::Stat:
      return "stat";
    case Op::Lstat:
      return "lstat";
    case Op::ListFolder:
      return "list_folder";
    case Op::Statvfs:
      return "statvfs";
    case Op::GetXattr:
      return "get_xattr";
    case Op::SetXattr:
      return "set_xattr";
    case Op::RemoveXattr:
      return "remove_xattr";
    case Op::OpenFolder:
      return "open_folder";
    case Op::OpenBeneath:
      return "open_beneath";
    case Op::MakeFolderBeneath:
      return "make_folder_beneath";
    case Op::RenameBeneath:
      return "rename_beneath";
    case Op::RemoveBeneath:
      return "remove_beneath";
    case Op::LstatBeneath:
      return "lstat_beneath";
    case Op::ListBeneath:
      return "list_beneath";
  }
  return "unknown";
}

// Faults are tried in the order they were added, and the first that applies decides the call.
void FaultyFileSystem::add(Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(std::move(fault));
}

// The limit is held against the running total, so earlier writes count: with 100 bytes already
// written, a limit of 150 leaves room for 50.
void FaultyFileSystem::fail_writes_after(std::uint64_t bytes, int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  write_limit_ = bytes;
  write_limit_error_ = error;
}

void FaultyFileSystem::crash_before(Op op, int nth, std::optional<stdfs::path> path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The countdown tests for zero after subtracting one, so a start below 1 would miss it; hence
  // the minimum. A new crash point replaces the previous one.
  crash_point_ = CrashPoint{op, std::max(nth, 1), std::move(path)};
}

void FaultyFileSystem::crash_now() {
  std::lock_guard<std::mutex> lock(mutex_);
  crashed_ = true;
}

bool FaultyFileSystem::crashed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return crashed_;
}

// Counts bytes that inner_ reported as written, so a shortened write adds only its real part and a
// failed one adds nothing.
std::uint64_t FaultyFileSystem::bytes_written() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

// Returns a copy taken under the lock, so the caller can walk it while other threads add calls.
std::vector<Call> FaultyFileSystem::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

// Gives the errno to fail with, or 0 to go on. The decision is complete before the action runs, so
// an action that calls crash_now stops later calls but not the one that triggered it.
int FaultyFileSystem::check(Op op, const stdfs::path& path, const stdfs::path& other) {
  std::function<void()> action;
  int error = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only copies the action out; running it here would deadlock as soon as it used this object,
    // because the mutex isn't recursive.
    error = check_locked(op, path, other, action);
  }
  if (action) action();  // unlocked: it may work on the disk through this file system
  return error;
}

int FaultyFileSystem::check_locked(Op op, const stdfs::path& path, const stdfs::path& other,
                                   std::function<void()>& action) {
  // Recorded before any decision, so the list also holds calls that fail.
  calls_.push_back(Call{op, path, other});
  // After a crash each call fails, whatever the faults say.
  if (crashed_) return EIO;
  // The decrement stands last so that only matching calls count down. With nth 2 the first match
  // leaves 1 and passes this test, and the second reaches 0 and crashes before touching the disk.
  if (crash_point_ && crash_point_->op == op && path_matches(crash_point_->path, path, other) &&
      --crash_point_->remaining == 0) {
    crashed_ = true;
    return EIO;
  }
  for (Fault& fault : faults_) {
    if (fault.op != op || fault.times == 0 || !path_matches(fault.path, path, other)) continue;
    // With skip 2, two matching calls pass this fault and the third is hit. A skipped fault
    // doesn't end the search, so a later one may still decide the same call.
    if (fault.skip > 0) {
      --fault.skip;
      continue;
    }
    // A negative count is never reduced and so never runs out. The count drops before the action
    // runs, so a one-time action that repeats the same call doesn't trigger itself.
    if (fault.times > 0) --fault.times;
    // A fault with an action lets the call proceed afterwards; its error value plays no part.
    if (fault.before) {
      action = fault.before;
      return 0;
    }
    return fault.error;
  }
  return 0;
}

Outcome<File> FaultyFileSystem::open(const stdfs::path& path, const OpenMode& mode) {
  if (const int error = check(Op::Open, path)) return failure(error);
  return inner_.open(path, mode);
}

Outcome<std::size_t> FaultyFileSystem::read(File& file, char* buffer, std::size_t size) {
  // Calls on an open file are matched by the path the File reports, since they get no path of
  // their own.
  if (const int error = check(Op::Read, file.path())) return failure(error);
  return inner_.read(file, buffer, size);
}

// Near the limit the write is shortened first and refused next, like a disk filling up. With limit
// 10 and 8 bytes written, a write of 5 passes on 2 bytes, and the following write fails with the
// set error. Callers therefore need to handle short writes.
Outcome<std::size_t> FaultyFileSystem::write(File& file, const char* data, std::size_t size) {
  if (const int error = check(Op::Write, file.path())) return failure(error);
  std::size_t allowed = size;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (write_limit_) {
      // The comparison keeps the unsigned subtraction from wrapping when the limit was set below
      // what is already written.
      const std::uint64_t room = *write_limit_ > written_ ? *write_limit_ - written_ : 0;
      if (room == 0) return failure(write_limit_error_);
      allowed = static_cast<std::size_t>(std::min<std::uint64_t>(room, size));
    }
  }
  auto written = inner_.write(file, data, allowed);
  if (written) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Adds what inner_ really wrote, which may be less than `allowed`.
    written_ += *written;
  }
  return written;
}

Outcome<void> FaultyFileSystem::sync(File& file) {
  if (const int error = check(Op::Sync, file.path())) return failure(error);
  return inner_.sync(file);
}

Outcome<void> FaultyFileSystem::close(File& file) {
  if (const int error = check(Op::Close, file.path())) {
    // As close(2): the descriptor is gone even when close reports an error.
    (void)inner_.close(file);
    return failure(error);
  }
  return inner_.close(file);
}

Outcome<void> FaultyFileSystem::set_times(File& file, const timespec& accessed, const timespec& modified) {
  if (const int error = check(Op::SetTimes, file.path())) return failure(error);
  return inner_.set_times(file, accessed, modified);
}

Outcome<void> FaultyFileSystem::set_mode(File& file, mode_t mode) {
  if (const int error = check(Op::SetMode, file.path())) return failure(error);
  return inner_.set_mode(file, mode);
}

Outcome<void> FaultyFileSystem::rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
  // Both ends are handed over, so a fault on the source or on the target applies.
  if (const int error = check(Op::RenameNoReplace, from, to)) return failure(error);
  return inner_.rename_no_replace(from, to);
}

Outcome<void> FaultyFileSystem::rename(const stdfs::path& from, const stdfs::path& to) {
  if (const int error = check(Op::Rename, from, to)) return failure(error);
  return inner_.rename(from, to);
}

Outcome<void> FaultyFileSystem::remove(const stdfs::path& path) {
  if (const int error = check(Op::Remove, path)) return failure(error);
  return inner_.remove(path);
}

Outcome<void> FaultyFileSystem::make_folder(const stdfs::path& path, mode_t mode) {
  if (const int error = check(Op::MakeFolder, path)) return failure(error);
  return inner_.make_folder(path, mode);
}

Outcome<FileInfo> FaultyFileSystem::stat(const stdfs::path& path) {
  if (const int error = check(Op::Stat, path)) return failure(error);
  return inner_.stat(path);
}

Outcome<FileInfo> FaultyFileSystem::lstat(const stdfs::path& path) {
  // Lstat is an Op apart from Stat, so a fault on one leaves the other working.
  if (const int error = check(Op::Lstat, path)) return failure(error);
  return inner_.lstat(path);
}

Outcome<std::vector<FolderEntry>> FaultyFileSystem::list_folder(const stdfs::path& path) {
  if (const int error = check(Op::ListFolder, path)) return failure(error);
  return inner_.list_folder(path);
}

Outcome<VolumeStats> FaultyFileSystem::statvfs(const stdfs::path& path) {
  if (const int error = check(Op::Statvfs, path)) return failure(error);
  return inner_.statvfs(path);
}

Outcome<std::string> FaultyFileSystem::get_xattr(const stdfs::path& path, const std::string& name) {
  // The attribute name is neither recorded nor matched, so a fault here covers every attribute of
  // the path.
  if (const int error = check(Op::GetXattr, path)) return failure(error);
  return inner_.get_xattr(path, name);
}

Outcome<void> FaultyFileSystem::set_xattr(const stdfs::path& path, const std::string& name, std::string_view value) {
  if (const int error = check(Op::SetXattr, path)) return failure(error);
  return inner_.set_xattr(path, name, value);
}

Outcome<void> FaultyFileSystem::remove_xattr(const stdfs::path& path, const std::string& name) {
  if (const int error = check(Op::RemoveXattr, path)) return failure(error);
  return inner_.remove_xattr(path, name);
}

Outcome<File> FaultyFileSystem::open_folder(const stdfs::path& path) {
  if (const int error = check(Op::OpenFolder, path)) return failure(error);
  return inner_.open_folder(path);
}

Outcome<File> FaultyFileSystem::open_beneath(const File& folder, const stdfs::path& relative, const OpenMode& mode) {
  // The joined path serves only for recording and matching; inner_ still gets the folder and the
  // relative path, so its own lookup below the folder is unchanged.
  if (const int error = check(Op::OpenBeneath, folder.path() / relative)) return failure(error);
  return inner_.open_beneath(folder, relative, mode);
}

Outcome<void> FaultyFileSystem::make_folder_beneath(const File& folder, const stdfs::path& relative, mode_t mode) {
  if (const int error = check(Op::MakeFolderBeneath, folder.path() / relative)) return failure(error);
  return inner_.make_folder_beneath(folder, relative, mode);
}

Outcome<void> FaultyFileSystem::rename_beneath(const File& folder, const stdfs::path& from, const stdfs::path& to,
                                               bool replace) {
  // `replace` isn't part of the match: one Op covers both kinds of rename here, unlike the two
  // separate Ops for plain paths.
  if (const int error = check(Op::RenameBeneath, folder.path() / from, folder.path() / to)) return failure(error);
  return inner_.rename_beneath(folder, from, to, replace);
}

Outcome<void> FaultyFileSystem::remove_beneath(const File& folder, const stdfs::path& relative) {
  if (const int error = check(Op::RemoveBeneath, folder.path() / relative)) return failure(error);
  return inner_.remove_beneath(folder, relative);
}

Outcome<FileInfo> FaultyFileSystem::lstat_beneath(const File& folder, const stdfs::path& relative) {
  if (const int error = check(Op::LstatBeneath, folder.path() / relative)) return failure(error);
  return inner_.lstat_beneath(folder, relative);
}

Outcome<std::vector<FolderEntryInfo>> FaultyFileSystem::list_beneath(const File& folder, const stdfs::path& relative) {
  if (const int error = check(Op::ListBeneath, folder.path() / relative)) return failure(error);
  return inner_.list_beneath(folder, relative);
}

}  // namespace tessaran::fs
