// A power cut for one process, loaded before the C library (LD_PRELOAD): every call that
// changes a file or a name below TESSARAN_POWER_CUT_ROOT goes through here, whoever makes
// it (the sync engine, its downloader, SQLite's unix VFS, the state-file writes).
//
// Since the last fsync/fdatasync of each file it keeps the file's content at that sync
// (copied at the first write after it) and the writes since; since the last fsync of each
// folder the names made, moved and removed in it. The Nth such call (TESSARAN_POWER_CUT_AT)
// does not happen: the layer undoes on the real disk what a power cut may lose at that
// moment, then ends the process at once. What it drops is chosen by TESSARAN_POWER_CUT_SEED:
//
//   - each file with unsynced writes keeps them, loses them, or keeps only the first k;
//   - name operations are undone newest first, each one only when every later operation
//     in the same folder (or on a path below it) was undone too, and never one that a
//     folder sync made durable: a journal keeps the order of metadata changes within a
//     folder, and a rename is one change for both of its folders.
//
// A name is durable only once its folder was synced; fsync of the file itself makes its
// bytes durable, not its name. This is the strict reading (ext4 gives more: an fsync commits
// every earlier metadata change); a program that holds under it holds on any journaled file
// system. syncfs() and sync() make everything durable.
//
// TESSARAN_POWER_CUT_MODEL=posix reads durability as POSIX gives it, and as file systems that
// log per inode (btrfs's log tree, ext4 with fast commits) about do: a new name (a new folder
// too) is durable once its folder is synced after it, a rename once both its folders are;
// nothing orders one name operation after another, so at the cut any of the rest is undone
// on its own (all of it, or a subset the seed picks), and a folder whose making is undone
// takes what it holds with it, however durable that was. The real fsyncs are skipped: the test
// needs only the record. Shared-memory files ("-shm") are not data and are left out.
//
// Every counted call is logged to TESSARAN_POWER_CUT_LOG ("op <n> <kind> <path> [<path>]"),
// then the cut's choices ("cut …", "undo …", "data …").

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

template <class Fn>
Fn next_symbol(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The next definition of a C library function, looked up once per name (no lock of ours
// around dlsym: a library constructor run under the loader's lock may call in here).
#define REAL(name)                                                                         \
  ([] {                                                                                    \
    static const auto next = reinterpret_cast<decltype(&::name)>(dlsym(RTLD_NEXT, #name)); \
    return next;                                                                           \
  }())

int real_open(const char* path, int flags, mode_t mode = 0) { return REAL(open)(path, flags, mode); }

struct Change {
  bool truncate = false;
  off_t offset = 0;  // the new size for a truncate
  std::string bytes;
};

struct Dirty {
  std::string before;  // the content at the last sync
  std::vector<Change> changes;
  int restore_fd = -1;
  std::string path;
};

enum class Kind { Create, Rename, Unlink, Mkdir, Rmdir };

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Create:
      return "create";
    case Kind::Rename:
      return "rename";
    case Kind::Unlink:
      return "unlink";
    case Kind::Mkdir:
      return "mkdir";
    case Kind::Rmdir:
      return "rmdir";
  }
  return "?";
}

struct NameOp {
  Kind kind;
  std::string path;   // the rename's source
  std::string other;  // the rename's target
  std::string stash;  // what the rename replaced or the unlink removed, kept by a hard link
  bool replaced_folder = false;
  mode_t mode = 0755;
  bool durable = false;
  bool source_synced = false;  // posix: a rename's old folder synced since
  bool target_synced = false;  // posix: its new folder synced since
  std::vector<std::string> folders() const {
    std::vector<std::string> out{stdfs::path(path).parent_path().string()};
    if (!other.empty()) out.push_back(stdfs::path(other).parent_path().string());
    return out;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out{path};
    if (!other.empty()) out.push_back(other);
    return out;
  }
  // The folder whose sync makes the operation durable: where the name now is.
  std::string sync_folder() const { return stdfs::path(other.empty() ? path : other).parent_path().string(); }
};

bool at_or_below(const std::string& path, const std::string& base) {
  if (path.size() < base.size() || path.compare(0, base.size(), base) != 0) return false;
  return path.size() == base.size() || path[base.size()] == '/' || base == "/";
}

class Layer {
 public:
  static Layer& get() {
    static Layer* layer = new Layer();  // never destroyed: calls may come during exit
    return *layer;
  }
  bool active() const { return active_; }
  std::mutex& mutex() { return mutex_; }

  bool tracked(const std::string& path) const {
    if (!active_ || path.empty()) return false;
    if (at_or_below(path, stash_)) return false;
    if (path.size() > 4 && path.compare(path.size() - 4, 4, "-shm") == 0) return false;
    return at_or_below(path, root_);
  }

  // The absolute path `path` names from `dirfd`, its folder resolved (links too).
  static std::string resolve(int dirfd, const char* path) {
    if (path == nullptr) return {};
    stdfs::path whole(path);
    if (whole.is_relative()) {
      std::string base;
      if (dirfd == AT_FDCWD) {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr) return {};
        base = cwd;
      } else {
        base = fd_path(dirfd);
        if (base.empty()) return {};
      }
      whole = stdfs::path(base) / whole;
    }
    whole = whole.lexically_normal();
    if (whole.has_filename() == false) whole = whole.parent_path();
    char parent[PATH_MAX];
    if (realpath(whole.parent_path().c_str(), parent) != nullptr) {
      return (stdfs::path(parent) / whole.filename()).string();
    }
    return whole.string();
  }
  static std::string fd_path(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return {};
    target[n] = '\0';
    return target;
  }

  // Counts one call; the one the cut is set at never returns.
  void count(const char* kind, const std::string& path, const std::string& other = {}) {
    ++ops_;
    const std::uint64_t nth = ++kinds_[kind];
    log("op %llu %s#%llu %s%s%s\n", static_cast<unsigned long long>(ops_), kind, static_cast<unsigned long long>(nth),
        path.c_str(), other.empty() ? "" : " ", other.c_str());
    if (cut_next_ || ops_ == cut_at_ || (!cut_before_.empty() && cut_before_ == kind && nth == cut_nth_)) {
      cut(kind, path);
    }
    if (!cut_after_.empty() && cut_after_ == kind && nth == cut_nth_) cut_next_ = true;
  }
  // The end of the operation: a cut set there (or after the last call) happens now.
  void end() {
    if (cut_end_ || cut_next_) cut("end", root_);
  }

  // The file behind `fd` starts collecting changes, with its content now as the state to go back to.
  Dirty* dirty_for(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    const std::string path = fd_path(fd);
    if (!tracked(path)) return nullptr;
    const auto key = std::make_pair(info.st_dev, info.st_ino);
    auto found = dirty_.find(key);
    if (found != dirty_.end()) return &found->second;
    Dirty record;
    record.path = path;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    record.before = read_whole(real_open(link, O_RDONLY | O_CLOEXEC));
    record.restore_fd = real_open(link, O_WRONLY | O_CLOEXEC);
    if (record.restore_fd < 0) record.restore_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return &dirty_.emplace(key, std::move(record)).first->second;
  }
  // The same before a truncating open, from the path.
  void dirty_before_truncate(const std::string& path) {
    const int fd = real_open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    dirty_for(fd);
    REAL(close)(fd);
  }
  void record(int fd, Change change) {
    if (Dirty* record = dirty_for(fd)) record->changes.push_back(std::move(change));
  }

  void file_synced(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return;
    if (S_ISDIR(info.st_mode)) {
      const std::string folder = fd_path(fd);
      if (!tracked(folder) && folder != root_) return;
      count("fsync-folder", folder);
      for (NameOp& op : names_) {
        if (op.durable) continue;
        if (!posix_) {
          if (op.sync_folder() == folder) op.durable = true;
          continue;
        }
        const std::string from = stdfs::path(op.path).parent_path().string();
        if (from == folder) op.source_synced = true;
        if (op.other.empty() || stdfs::path(op.other).parent_path().string() == folder) op.target_synced = true;
        op.durable = op.source_synced && op.target_synced;
      }
      return;
    }
    const std::string path = fd_path(fd);
    if (!tracked(path)) return;
    count("fsync", path);
    auto found = dirty_.find(std::make_pair(info.st_dev, info.st_ino));
    if (found == dirty_.end()) return;
    if (found->second.restore_fd >= 0) REAL(close)(found->second.restore_fd);
    dirty_.erase(found);
  }
  void everything_synced() {
    count("syncfs", root_);
    for (auto& [key, record] : dirty_) {
      if (record.restore_fd >= 0) REAL(close)(record.restore_fd);
    }
    dirty_.clear();
    for (NameOp& op : names_) op.durable = true;
  }

  void named(NameOp op) { names_.push_back(std::move(op)); }
  // Keeps what `path` holds now under a hard link, so that undoing its removal brings it back.
  std::string stash(const std::string& path) {
    const std::string kept = stash_ + "/" + std::to_string(++stashed_);
    if (REAL(link)(path.c_str(), kept.c_str()) == 0) return kept;
    return {};
  }
  void unstash(const std::string& kept) {
    if (!kept.empty()) REAL(unlink)(kept.c_str());
  }

 private:
  Layer() {
    const char* root = std::getenv("TESSARAN_POWER_CUT_ROOT");
    if (root == nullptr || *root == '\0') return;
    char resolved[PATH_MAX];
    if (realpath(root, resolved) == nullptr) return;
    root_ = resolved;
    stash_ = root_ + "/.power-cut-stash";
    REAL(mkdir)(stash_.c_str(), 0700);
    // "<n>" (the nth counted call), "before:<kind>:<n>", "after:<kind>:<n>" (at the next
    // counted call, or at the end) or "end".
    if (const char* at = std::getenv("TESSARAN_POWER_CUT_AT")) {
      const std::string text = at;
      const std::size_t first = text.find(':');
      const std::size_t last = text.rfind(':');
      if (text == "end") {
        cut_end_ = true;
      } else if (first != std::string::npos && last > first) {
        const std::string when = text.substr(0, first);
        (when == "before" ? cut_before_ : cut_after_) = text.substr(first + 1, last - first - 1);
        cut_nth_ = std::strtoull(text.c_str() + last + 1, nullptr, 10);
      } else {
        cut_at_ = std::strtoull(at, nullptr, 10);
      }
    }
    if (const char* seed = std::getenv("TESSARAN_POWER_CUT_SEED")) seed_ = std::strtoul(seed, nullptr, 10);
    if (const char* model = std::getenv("TESSARAN_POWER_CUT_MODEL")) posix_ = std::strcmp(model, "posix") == 0;
    if (const char* log = std::getenv("TESSARAN_POWER_CUT_LOG")) {
      log_fd_ = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    active_ = true;
  }

  void log(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (log_fd_ < 0) return;
    char line[8192];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0) (void)!REAL(write)(log_fd_, line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1));
  }

  static std::string read_whole(int fd) {
    std::string out;
    if (fd < 0) return out;
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    REAL(close)(fd);
    return out;
  }

  static bool depends(const NameOp& later, const NameOp& earlier) {
    for (const std::string& a : later.folders()) {
      for (const std::string& b : earlier.folders()) {
        if (a == b) return true;
      }
    }
    for (const std::string& a : later.paths()) {
      for (const std::string& b : earlier.paths()) {
        if (at_or_below(a, b) || at_or_below(b, a)) return true;
      }
    }
    return false;
  }

  void remove_tree(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return;
    if (S_ISDIR(info.st_mode)) {
      if (DIR* dir = opendir(path.c_str())) {
        std::vector<std::string> names;
        while (dirent* entry = readdir(dir)) {
          if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
          }
        }
        closedir(dir);
        for (const std::string& name : names) remove_tree(path + "/" + name);
      }
      REAL(rmdir)(path.c_str());
    } else {
      REAL(unlink)(path.c_str());
    }
  }

  int undo(const NameOp& op) {
    int failed = 0;
    auto check = [&](int rc) {
      if (rc != 0 && failed == 0) failed = errno;
    };
    switch (op.kind) {
      case Kind::Create:
        check(REAL(unlink)(op.path.c_str()));
        break;
      case Kind::Mkdir:
        remove_tree(op.path);
        break;
      case Kind::Rmdir:
        check(REAL(mkdir)(op.path.c_str(), op.mode));
        break;
      case Kind::Unlink:
        if (!op.stash.empty()) check(REAL(rename)(op.stash.c_str(), op.path.c_str()));
        break;
      case Kind::Rename:
        check(REAL(rename)(op.other.c_str(), op.path.c_str()));
        if (!op.stash.empty()) check(REAL(rename)(op.stash.c_str(), op.other.c_str()));
        if (op.replaced_folder) check(REAL(mkdir)(op.other.c_str(), op.mode));
        break;
    }
    return failed;
  }

  [[noreturn]] void cut(const char* kind, const std::string& path) {
    std::mt19937 rng(seed_);
    auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
    log("cut at op %llu %s %s seed %u%s\n", static_cast<unsigned long long>(ops_), kind, path.c_str(), seed_,
        posix_ ? " (posix)" : "");
    // Bytes first, through descriptors that follow each file wherever its name went.
    for (auto& [key, record] : dirty_) {
      const std::uint32_t choice = pick(3);
      if (choice == 1 || record.restore_fd < 0) {
        log("data kept %s (%zu changes)\n", record.path.c_str(), record.changes.size());
        continue;
      }
      const std::size_t keep = choice == 0 ? 0 : pick(static_cast<std::uint32_t>(record.changes.size() + 1));
      log("data %s %s: %zu of %zu changes kept\n", choice == 0 ? "lost" : "torn", record.path.c_str(), keep,
          record.changes.size());
      (void)!ftruncate(record.restore_fd, 0);
      (void)!pwrite(record.restore_fd, record.before.data(), record.before.size(), 0);
      for (std::size_t i = 0; i < keep; ++i) {
        const Change& change = record.changes[i];
        if (change.truncate) {
          (void)!ftruncate(record.restore_fd, change.offset);
        } else {
          (void)!pwrite(record.restore_fd, change.bytes.data(), change.bytes.size(), change.offset);
        }
      }
    }
    // Then names, newest first.
    const std::uint32_t odds = pick(2) == 0 ? 100 : 50;
    std::vector<bool> undone(names_.size(), false);
    for (std::size_t i = names_.size(); i-- > 0;) {
      const NameOp& op = names_[i];
      if (op.durable) continue;
      bool free = true;
      for (std::size_t j = i + 1; j < names_.size() && free && !posix_; ++j) {
        if (!undone[j] && depends(names_[j], op)) free = false;
      }
      if (!free || pick(100) >= odds) {
        log("kept %s %s%s%s\n", kind_name(op.kind), op.path.c_str(), op.other.empty() ? "" : " ", op.other.c_str());
        continue;
      }
      undone[i] = true;
      const int failed = undo(op);
      log("undo %s %s%s%s%s%s\n", kind_name(op.kind), op.path.c_str(), op.other.empty() ? "" : " ", op.other.c_str(),
          failed != 0 ? " failed: " : "", failed != 0 ? std::strerror(failed) : "");
    }
    log("cut done\n");
    syscall(SYS_exit_group, 86);
    __builtin_unreachable();
  }

  std::mutex mutex_;
  bool active_ = false;
  std::string root_;
  std::string stash_;
  std::uint64_t ops_ = 0;
  std::uint64_t cut_at_ = 0;
  std::string cut_before_;
  std::string cut_after_;
  std::uint64_t cut_nth_ = 0;
  bool cut_end_ = false;
  bool cut_next_ = false;
  std::map<std::string, std::uint64_t> kinds_;
  std::uint32_t seed_ = 0;
  bool posix_ = false;
  int log_fd_ = -1;
  std::uint64_t stashed_ = 0;
  std::map<std::pair<dev_t, ino_t>, Dirty> dirty_;
  std::vector<NameOp> names_;
};

thread_local bool in_layer = false;

// The layer's lock, held over a tracked call and the record of it, so that a cut on
// another thread never meets it half done.
class Hold {
 public:
  explicit Hold(Layer& layer) : lock_(layer.mutex()) { in_layer = true; }
  ~Hold() { in_layer = false; }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
};

// The layer when it watches this call (on, and not its own call).
Layer* watching() {
  Layer& layer = Layer::get();
  return layer.active() && !in_layer ? &layer : nullptr;
}

// The tracked regular file behind `fd`, or empty.
std::string tracked_file(Layer& layer, int fd, struct stat& info) {
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return {};
  std::string path = Layer::fd_path(fd);
  return layer.tracked(path) ? path : std::string();
}

bool writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

// An open that may create or truncate: counted and recorded around the real call.
template <class Call>
int tracked_open(int dirfd, const char* path, int flags, Call&& call) {
  Layer* layer = watching();
  if (layer == nullptr || !writes(flags) || (flags & O_TMPFILE) == O_TMPFILE) return call();
  const std::string where = Layer::resolve(dirfd, path);
  if (!layer->tracked(where)) return call();
  Hold hold(*layer);
  struct stat info {};
  const bool existed = lstat(where.c_str(), &info) == 0;
  if (!existed && (flags & O_CREAT) != 0) {
    layer->count("create", where);
  } else if (existed && S_ISREG(info.st_mode) && (flags & O_TRUNC) != 0 && info.st_size > 0) {
    layer->count("truncate", where);
    layer->dirty_before_truncate(where);
  }
  const int fd = call();
  if (fd >= 0 && !existed && (flags & O_CREAT) != 0) layer->named({.kind = Kind::Create, .path = where});
  return fd;
}

template <class Call>
ssize_t tracked_write(int fd, off_t offset, bool positioned, const char* data, Call&& call) {
  Layer* layer = watching();
  if (layer == nullptr) return call();
  struct stat info {};
  const std::string path = tracked_file(*layer, fd, info);
  if (path.empty()) return call();
  Hold hold(*layer);
  layer->count("write", path);
  if (!positioned) {
    const int flags = fcntl(fd, F_GETFL);
    offset = (flags >= 0 && (flags & O_APPEND) != 0) ? info.st_size : lseek(fd, 0, SEEK_CUR);
  }
  layer->dirty_for(fd);
  const ssize_t n = call();
  if (n > 0 && data != nullptr) {
    layer->record(fd, {.truncate = false, .offset = offset, .bytes = std::string(data, static_cast<std::size_t>(n))});
  }
  return n;
}

std::string gather(const struct iovec* iov, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  return out;
}

// A copy inside the kernel into `fd`: the bytes are read back afterwards.
template <class Call>
ssize_t tracked_copy_into(int fd, const off64_t* out_offset, Call&& call) {
  Layer* layer = watching();
  if (layer == nullptr) return call();
  struct stat info {};
  const std::string path = tracked_file(*layer, fd, info);
  if (path.empty()) return call();
  Hold hold(*layer);
  layer->count("write", path);
  const off_t offset = out_offset != nullptr ? *out_offset : lseek(fd, 0, SEEK_CUR);
  Dirty* record = layer->dirty_for(fd);
  const ssize_t n = call();
  if (n > 0 && record != nullptr) {
    std::string bytes(static_cast<std::size_t>(n), '\0');
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const int reader = real_open(link, O_RDONLY | O_CLOEXEC);
    if (reader >= 0) {
      const ssize_t got = pread(reader, bytes.data(), bytes.size(), offset);
      bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
      REAL(close)(reader);
    }
    layer->record(fd, {.truncate = false, .offset = offset, .bytes = std::move(bytes)});
  }
  return n;
}

template <class Call>
int tracked_truncate(int fd, off_t size, Call&& call) {
  Layer* layer = watching();
  if (layer == nullptr) return call();
  struct stat info {};
  const std::string path = tracked_file(*layer, fd, info);
  if (path.empty()) return call();
  Hold hold(*layer);
  layer->count("truncate", path);
  layer->dirty_for(fd);
  const int rc = call();
  if (rc == 0) layer->record(fd, {.truncate = true, .offset = size, .bytes = {}});
  return rc;
}

// The real sync is skipped for what the layer watches: the record is what counts.
template <class Call>
int tracked_sync(int fd, Call&& call) {
  Layer* layer = watching();
  if (layer == nullptr) return call();
  struct stat info {};
  if (fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) return call();
  if (!layer->tracked(Layer::fd_path(fd))) return call();
  Hold hold(*layer);
  layer->file_synced(fd);
  return 0;
}

template <class Call>
int tracked_rename(int from_dir, const char* from, int to_dir, const char* to, unsigned flags, Call&& call) {
  Layer* layer = watching();
  if (layer == nullptr || (flags & RENAME_EXCHANGE) != 0) return call();
  const std::string source = Layer::resolve(from_dir, from);
  const std::string target = Layer::resolve(to_dir, to);
  if (!layer->tracked(source) && !layer->tracked(target)) return call();
  Hold hold(*layer);
  layer->count("rename", source, target);
  NameOp op{.kind = Kind::Rename, .path = source, .other = target};
  struct stat info {};
  if (lstat(target.c_str(), &info) == 0 && (flags & RENAME_NOREPLACE) == 0) {
    if (S_ISDIR(info.st_mode)) {
      op.replaced_folder = true;
      op.mode = info.st_mode & 07777;
    } else {
      op.stash = layer->stash(target);
    }
  }
  const int rc = call();
  if (rc == 0) {
    layer->named(std::move(op));
  } else {
    const int error = errno;
    layer->unstash(op.stash);
    errno = error;
  }
  return rc;
}

template <class Call>
int tracked_remove(int dirfd, const char* path, Call&& call) {
  Layer* layer = watching();
  if (layer == nullptr) return call();
  const std::string where = Layer::resolve(dirfd, path);
  if (!layer->tracked(where)) return call();
  Hold hold(*layer);
  struct stat info {};
  if (lstat(where.c_str(), &info) != 0) return call();
  const bool folder = S_ISDIR(info.st_mode);
  layer->count(folder ? "rmdir" : "unlink", where);
  NameOp op{.kind = folder ? Kind::Rmdir : Kind::Unlink, .path = where, .mode = info.st_mode & 07777};
  if (!folder) op.stash = layer->stash(where);
  const int rc = call();
  if (rc == 0) {
    layer->named(std::move(op));
  } else {
    const int error = errno;
    layer->unstash(op.stash);
    errno = error;
  }
  return rc;
}

template <class Call>
int tracked_make(int dirfd, const char* path, Kind kind, Call&& call) {
  Layer* layer = watching();
  if (layer == nullptr) return call();
  const std::string where = Layer::resolve(dirfd, path);
  if (!layer->tracked(where)) return call();
  Hold hold(*layer);
  layer->count(kind == Kind::Mkdir ? "mkdir" : "create", where);
  const int rc = call();
  if (rc == 0) layer->named({.kind = kind, .path = where});
  return rc;
}

mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

#define OPEN_WRAPPER(name)                                                                     \
  int name(const char* path, int flags, ...) {                                                 \
    va_list args;                                                                              \
    va_start(args, flags);                                                                     \
    const mode_t mode = mode_argument(flags, args);                                            \
    va_end(args);                                                                              \
    return tracked_open(AT_FDCWD, path, flags, [&] { return REAL(name)(path, flags, mode); }); \
  }
#define OPENAT_WRAPPER(name)                                                                       \
  int name(int dirfd, const char* path, int flags, ...) {                                          \
    va_list args;                                                                                  \
    va_start(args, flags);                                                                         \
    const mode_t mode = mode_argument(flags, args);                                                \
    va_end(args);                                                                                  \
    return tracked_open(dirfd, path, flags, [&] { return REAL(name)(dirfd, path, flags, mode); }); \
  }

OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

int __open_2(const char* path, int flags) {
  return tracked_open(AT_FDCWD, path, flags,
                      [&] { return next_symbol<int (*)(const char*, int)>("__open_2")(path, flags); });
}
int __open64_2(const char* path, int flags) {
  return tracked_open(AT_FDCWD, path, flags,
                      [&] { return next_symbol<int (*)(const char*, int)>("__open64_2")(path, flags); });
}
int __openat_2(int dirfd, const char* path, int flags) {
  return tracked_open(dirfd, path, flags,
                      [&] { return next_symbol<int (*)(int, const char*, int)>("__openat_2")(dirfd, path, flags); });
}
int creat(const char* path, mode_t mode) {
  return tracked_open(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, [&] { return REAL(creat)(path, mode); });
}

ssize_t write(int fd, const void* data, size_t size) {
  return tracked_write(fd, 0, false, static_cast<const char*>(data), [&] { return REAL(write)(fd, data, size); });
}
ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  return tracked_write(fd, offset, true, static_cast<const char*>(data),
                       [&] { return REAL(pwrite)(fd, data, size, offset); });
}
ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  return tracked_write(fd, offset, true, static_cast<const char*>(data),
                       [&] { return REAL(pwrite64)(fd, data, size, offset); });
}
ssize_t writev(int fd, const struct iovec* iov, int count) {
  const std::string bytes = gather(iov, count);
  return tracked_write(fd, 0, false, bytes.data(), [&] { return REAL(writev)(fd, iov, count); });
}
ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  const std::string bytes = gather(iov, count);
  return tracked_write(fd, offset, true, bytes.data(), [&] { return REAL(pwritev)(fd, iov, count, offset); });
}
ssize_t copy_file_range(int in, off64_t* in_offset, int out, off64_t* out_offset, size_t size, unsigned flags) {
  return tracked_copy_into(out, out_offset,
                           [&] { return REAL(copy_file_range)(in, in_offset, out, out_offset, size, flags); });
}
ssize_t sendfile(int out, int in, off_t* offset, size_t size) {
  return tracked_copy_into(out, nullptr, [&] { return REAL(sendfile)(out, in, offset, size); });
}
ssize_t sendfile64(int out, int in, off64_t* offset, size_t size) {
  return tracked_copy_into(out, nullptr, [&] { return REAL(sendfile64)(out, in, offset, size); });
}
int ftruncate(int fd, off_t size) {
  return tracked_truncate(fd, size, [&] { return REAL(ftruncate)(fd, size); });
}
int ftruncate64(int fd, off64_t size) {
  return tracked_truncate(fd, size, [&] { return REAL(ftruncate64)(fd, size); });
}
int truncate(const char* path, off_t size) {
  const int fd = real_open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return REAL(truncate)(path, size);
  const int rc = ftruncate(fd, size);
  const int error = errno;
  REAL(close)(fd);
  errno = error;
  return rc;
}

int fsync(int fd) {
  return tracked_sync(fd, [&] { return REAL(fsync)(fd); });
}
int fdatasync(int fd) {
  return tracked_sync(fd, [&] { return REAL(fdatasync)(fd); });
}
int syncfs(int fd) {
  Layer* layer = watching();
  if (layer == nullptr) return REAL(syncfs)(fd);
  Hold hold(*layer);
  layer->everything_synced();
  return 0;
}
void sync() {
  Layer* layer = watching();
  if (layer == nullptr) return REAL(sync)();
  Hold hold(*layer);
  layer->everything_synced();
}

int rename(const char* from, const char* to) {
  return tracked_rename(AT_FDCWD, from, AT_FDCWD, to, 0, [&] { return REAL(rename)(from, to); });
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return tracked_rename(from_dir, from, to_dir, to, 0, [&] { return REAL(renameat)(from_dir, from, to_dir, to); });
}
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return tracked_rename(from_dir, from, to_dir, to, flags,
                        [&] { return REAL(renameat2)(from_dir, from, to_dir, to, flags); });
}
int unlink(const char* path) {
  return tracked_remove(AT_FDCWD, path, [&] { return REAL(unlink)(path); });
}
int rmdir(const char* path) {
  return tracked_remove(AT_FDCWD, path, [&] { return REAL(rmdir)(path); });
}
int unlinkat(int dirfd, const char* path, int flags) {
  return tracked_remove(dirfd, path, [&] { return REAL(unlinkat)(dirfd, path, flags); });
}
int remove(const char* path) {
  return tracked_remove(AT_FDCWD, path, [&] { return REAL(remove)(path); });
}
int mkdir(const char* path, mode_t mode) {
  return tracked_make(AT_FDCWD, path, Kind::Mkdir, [&] { return REAL(mkdir)(path, mode); });
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
  return tracked_make(dirfd, path, Kind::Mkdir, [&] { return REAL(mkdirat)(dirfd, path, mode); });
}
int link(const char* from, const char* to) {
  return tracked_make(AT_FDCWD, to, Kind::Create, [&] { return REAL(link)(from, to); });
}
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return tracked_make(to_dir, to, Kind::Create, [&] { return REAL(linkat)(from_dir, from, to_dir, to, flags); });
}
int symlink(const char* target, const char* path) {
  return tracked_make(AT_FDCWD, path, Kind::Create, [&] { return REAL(symlink)(target, path); });
}
int symlinkat(const char* target, int dirfd, const char* path) {
  return tracked_make(dirfd, path, Kind::Create, [&] { return REAL(symlinkat)(target, dirfd, path); });
}

// Called by the child at a moment a cut may be set after ("after:mark:<n>"), such as the
// person's step being over (looked up with dlsym).
void tessaran_power_cut_mark(const char* name) {
  Layer* layer = watching();
  if (layer == nullptr) return;
  Hold hold(*layer);
  layer->count("mark", name);
}

// Called by the child when its operation is over (looked up with dlsym).
void tessaran_power_cut_end() {
  Layer* layer = watching();
  if (layer == nullptr) return;
  Hold hold(*layer);
  layer->end();
}

// renameat2 and openat2 reached through syscall(2), which the C library does not wrap for every version.
long syscall(long number, ...) {
  va_list args;
  va_start(args, number);
  long a[6];
  for (long& value : a) value = va_arg(args, long);
  va_end(args);
  using Raw = long (*)(long, ...);
  static Raw raw = next_symbol<Raw>("syscall");
  auto pass = [&] { return raw(number, a[0], a[1], a[2], a[3], a[4], a[5]); };
  if (number == SYS_renameat2) {
    return tracked_rename(static_cast<int>(a[0]), reinterpret_cast<const char*>(a[1]), static_cast<int>(a[2]),
                          reinterpret_cast<const char*>(a[3]), static_cast<unsigned>(a[4]), pass);
  }
#ifdef SYS_openat2
  if (number == SYS_openat2 && a[2] != 0) {
    const auto* how = reinterpret_cast<const struct open_how*>(a[2]);
    return tracked_open(static_cast<int>(a[0]), reinterpret_cast<const char*>(a[1]), static_cast<int>(how->flags),
                        pass);
  }
#endif
  return pass();
}

}  // extern "C"
