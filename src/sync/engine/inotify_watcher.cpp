// The inotify change watcher: one watch per folder of the tree, a thread that reads
// events and waits on an eventfd for the stop.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/fs/file_system.h"
#include "base/system_call.h"
#include "base/threads.h"
#include "sync/engine/change_watcher.h"

namespace tessaran::sync {

namespace {

namespace stdfs = std::filesystem;

// The last three flags limit the watch itself: adding it fails for anything but a folder and for a
// link, so the tree is not left through a link, and files already unlinked but still open send no
// more events.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                     IN_EXCL_UNLINK;

// Maps each watch descriptor to its folder's present path, since the kernel reports only the
// descriptor and a name inside it. The mutex guards that map and the root, which watch() fills and
// the event thread keeps up to date; the handler is called without it. The object owns both
// descriptors.
class InotifyChangeWatcher final : public ChangeWatcher {
 public:
  InotifyChangeWatcher(ChangeHandler handler, int inotify_fd, int stop_fd)
      : handler_(std::move(handler)), inotify_fd_(inotify_fd), stop_fd_(stop_fd) {}

  // The thread is joined before the descriptors are closed, as it may still be polling them and
  // their numbers could be reused.
  ~InotifyChangeWatcher() override {
    stop();
    ::close(inotify_fd_);
    ::close(stop_fd_);
  }

  // Call it once, since it starts the thread. Only a failure on the root or the thread is
  // returned; a folder below that cannot be watched is left out. Files already in the tree are not
  // reported.
  Result<void> watch(const stdfs::path& root) override {
    {
      std::lock_guard lock(mutex_);
      root_ = root;
      // Added on its own first so that its error can be returned and its descriptor kept; the tree
      // walk below adds the root again and gets the same descriptor.
      const auto watched = sys::checked(::inotify_add_watch(inotify_fd_, root.c_str(), kWatchMask));
      if (!watched) return fail(watched.error().message());
      const int wd = *watched;
      folders_[wd] = root;
      root_wd_ = wd;
      add_tree_locked(root, nullptr);
    }
    auto thread = threads::spawn_named_thread("sync-inotify", [this] { run(); });
    if (!thread) return fail(thread.error());
    thread_.emplace(std::move(*thread));
    return {};
  }

  // Only the first call does the work. It joins the event thread, so the handler, which runs on
  // that thread, must not call it.
  void stop() override {
    if (stopped_.exchange(true)) return;
    const std::uint64_t one = 1;
    // The poll waits without a timeout, so the flag alone would not be noticed until the next file
    // event.
    [[maybe_unused]] auto written = ::write(stop_fd_, &one, sizeof one);
    if (thread_) (void)thread_->join();
  }

 private:
  // Watches `folder` and every folder below it; with `files`, also collects the files found.
  // The folder itself first: a file put into it after the walk is then still seen.
  void add_tree_locked(const stdfs::path& folder, std::vector<stdfs::path>* files) {
    const int own = ::inotify_add_watch(inotify_fd_, folder.c_str(), kWatchMask);
    if (own >= 0) folders_[own] = folder;
    (void)fs::walk(fs::real_file_system(), folder, [&](const stdfs::path& path, fs::FileType type) {
      if (type == fs::FileType::Folder) {
        // Adding a folder that is already watched returns its old descriptor, so a repeated walk
        // makes no second entry and only refreshes the path.
        const int wd = ::inotify_add_watch(inotify_fd_, path.c_str(), kWatchMask);
        if (wd >= 0) folders_[wd] = path;
        return true;
      }
      if (files != nullptr && type == fs::FileType::Regular) files->push_back(path);
      return true;
    });
  }

  // Drops the folder and all below it, comparing whole components: forgetting /s/a leaves /s/ab
  // alone. The root's watch is kept in any case. The caller holds the mutex.
  void forget_tree_locked(const stdfs::path& folder) {
    for (auto it = folders_.begin(); it != folders_.end();) {
      const stdfs::path& path = it->second;
      auto [end, unused] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
      if (end == folder.end() && it->first != root_wd_) {
        ::inotify_rm_watch(inotify_fd_, it->first);
        it = folders_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A watch follows the folder itself through a rename, so only the stored paths need changing:
  // with /s/a moved to /s/b, the entry /s/a/x becomes /s/b/x. Without this, later events would be
  // reported under the old name.
  void rebase_tree_locked(const stdfs::path& from, const stdfs::path& to) {
    for (auto& [wd, path] : folders_) {
      auto [end, rest] = std::mismatch(from.begin(), from.end(), path.begin(), path.end());
      if (end != from.end()) continue;
      stdfs::path moved = to;
      for (; rest != path.end(); ++rest) moved /= *rest;
      path = moved;
    }
  }

  void deliver(ChangeNotification notification) {
    // An error is passed on even without paths; a notification with neither has nothing to say.
    if (!notification.error && notification.paths.empty()) return;
    handler_(notification);
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    while (!stopped_.load()) {
      pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (auto ready = sys::checked(::poll(fds, 2, -1)); !ready) {
        if (ready.error() == std::errc::interrupted) continue;
        deliver({ready.error().message(), ChangeKind::Other, {}});
        return;
      }
      // The stop is looked at before the events, so those still unread at that moment are dropped.
      if (fds[1].revents != 0 || stopped_.load()) return;
      const auto got = sys::checked(::read(inotify_fd_, buffer, sizeof buffer));
      // The descriptor does not block, so a read may find nothing after all; that, like an
      // interrupting signal, leads back to the poll. Other failures are reported once and end the
      // thread.
      if (!got && (sys::would_block(got.error()) || got.error() == std::errc::interrupted)) continue;
      if (!got || *got == 0) {
        deliver({got ? std::string("inotify closed") : got.error().message(), ChangeKind::Other, {}});
        return;
      }
      handle_buffer(buffer, static_cast<std::size_t>(*got));
    }
  }

  // Works through the whole read under the lock and gathers the notifications, then delivers them
  // in order once the lock is free, so a slow handler does not hold it.
  void handle_buffer(const char* buffer, std::size_t size) {
    std::vector<ChangeNotification> out;
    std::map<std::uint32_t, stdfs::path> moved_folders;  // cookie -> old path
    {
      std::lock_guard lock(mutex_);
      for (std::size_t at = 0; at < size;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        const char* name = buffer + at + sizeof(inotify_event);
        // Records differ in length: a header of 16 bytes, then `len` bytes of name with padding.
        // With a `len` of 16 the next record starts 32 bytes on.
        at += sizeof(inotify_event) + event.len;
        // Tested before the lookup, because an overflow belongs to no folder and its descriptor is
        // not in the map.
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
          // Events were lost: watch whatever folders are new and report every file once.
          std::vector<stdfs::path> files;
          add_tree_locked(root_, &files);
          // The error and the files go out as two notifications, since the receiver passes over
          // the paths of one that carries an error.
          out.push_back({fmt::format("events were lost under {}; rescanning", root_.string()), {}, {}});
          if (!files.empty()) out.push_back({std::nullopt, ChangeKind::Any, std::move(files)});
          continue;
        }
        auto folder = folders_.find(event.wd);
        // The kernel has ended this watch, so the descriptor must no longer stand for a path.
        if ((event.mask & IN_IGNORED) != 0) {
          if (folder != folders_.end()) folders_.erase(folder);
          continue;
        }
        // Events can still be queued for a folder that was forgotten a moment ago.
        if (folder == folders_.end()) continue;
        const bool is_folder = (event.mask & IN_ISDIR) != 0;
        if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
          // For a folder below the root the parent's watch reports the same removal or move; the
          // root has no watched parent, so its own event is used.
          if (event.wd == root_wd_) out.push_back({std::nullopt, ChangeKind::Removed, {folder->second}});
          continue;
        }
        // The name is padded with zero bytes up to `len`, and they must not become part of the
        // path.
        const stdfs::path path = folder->second / std::string(name, ::strnlen(name, event.len));
        if ((event.mask & IN_CREATE) != 0) {
          if (is_folder) {
            // Files written before the watch was added would go unseen: scan once.
            std::vector<stdfs::path> files;
            add_tree_locked(path, &files);
            out.push_back({std::nullopt, ChangeKind::Created, {path}});
            if (!files.empty()) out.push_back({std::nullopt, ChangeKind::Created, std::move(files)});
          } else {
            out.push_back({std::nullopt, ChangeKind::Created, {path}});
          }
        } else if ((event.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) != 0) {
          out.push_back({std::nullopt, ChangeKind::Modified, {path}});
        } else if ((event.mask & IN_MOVED_FROM) != 0) {
          // Kept until the other half of the move turns up with the same cookie. What is left at
          // the end of this read counts as moved out of the tree.
          if (is_folder) moved_folders[event.cookie] = path;
          out.push_back({std::nullopt, ChangeKind::Renamed, {path}});
        } else if ((event.mask & IN_MOVED_TO) != 0) {
          if (is_folder) {
            auto from = moved_folders.find(event.cookie);
            if (from != moved_folders.end()) {
              rebase_tree_locked(from->second, path);
              moved_folders.erase(from);
            } else {
              // No old path is known for this folder, so its watches have to be set up from the
              // start.
              add_tree_locked(path, nullptr);
            }
          }
          out.push_back({std::nullopt, ChangeKind::Renamed, {path}});
        } else if ((event.mask & IN_DELETE) != 0) {
          out.push_back({std::nullopt, ChangeKind::Removed, {path}});
        }
      }
      // Folders moved out of the tree: their watches would report wrong paths.
      for (const auto& [cookie, path] : moved_folders) forget_tree_locked(path);
    }
    for (ChangeNotification& notification : out) deliver(std::move(notification));
  }

  ChangeHandler handler_;
  int inotify_fd_;
  int stop_fd_;
  std::atomic<bool> stopped_{false};
  std::optional<threads::NamedThread<void>> thread_;
  std::mutex mutex_;
  stdfs::path root_;
  int root_wd_ = -1;
  std::map<int, stdfs::path> folders_;
};

}  // namespace

Result<std::unique_ptr<ChangeWatcher>> make_inotify_change_watcher(ChangeHandler handler) {
  // Non-blocking, so that the event thread waits only in poll, where the stop can reach it;
  // close-on-exec keeps both descriptors out of programs this process starts.
  const auto inotify_fd = sys::checked(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_fd) return fail(inotify_fd.error().message());
  const auto stop_fd = sys::checked(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_fd) {
    ::close(*inotify_fd);
    return fail(stop_fd.error().message());
  }
  // From here the object closes both descriptors. No watch or thread exists until watch() is
  // called.
  return std::unique_ptr<ChangeWatcher>(
      std::make_unique<InotifyChangeWatcher>(std::move(handler), *inotify_fd, *stop_fd));
}

}  // namespace tessaran::sync
