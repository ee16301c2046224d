#pragma once

// The folder watcher of one link: a change watcher on the link's folder tree and a
// debounce thread that hands a file on as `changed` once its size has stayed the same
// for two seconds; a file that leaves is handed on as `removed` at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/fs/file_system.h"
#include "base/guarded.h"
#include "base/result.h"
#include "base/threads.h"
#include "base/watched.h"
#include "sync/engine/change_watcher.h"
#include "sync/engine/watch_channel.h"
#include "sync/transfer/transfer_records.h"

namespace tessaran::sync {

inline constexpr std::string_view kWatcherLogTarget = "tessaran_desktop_lib::sync::watcher";
inline constexpr std::chrono::milliseconds kDebounceTick{250};
inline constexpr std::chrono::seconds kQuietPeriod{2};

// True when the path (relative to a link folder, or a single name) is never synced:
// dot names at any depth, office lock files, partial and temporary downloads, and the
// icon and thumbnail files of file managers.
bool is_ignored_sync_name(const std::filesystem::path& relative);

// "999 B", "1000 KB", "1.2 GB": decimal units, rounded after the unit is chosen.
std::string format_byte_size(std::uint64_t bytes);

struct PendingFile {
  std::uint64_t size = 0;
  Clock::SteadyTime last_change;
};

// Files waiting for their size to settle, shared by the handler and the debounce thread.
struct PendingFiles {
  std::mutex mutex;
  std::map<std::filesystem::path, PendingFile> files;
};

// Records or refreshes `absolute` (a file under `root`), or drops it when it is gone,
// ignored, a folder or a link. Keeps the last change when the size is unchanged. True when
// it dropped a file that was waiting.
bool track_pending_file(const std::filesystem::path& root, const std::filesystem::path& absolute, PendingFiles& pending,
                        fs::FileSystem& files = fs::real_file_system());
// True when the file was waiting.
bool forget_pending_file(PendingFiles& pending, const std::filesystem::path& relative);

struct FolderWatcherOptions {
  ChangeWatcherFactory make_change_watcher = make_inotify_change_watcher;
  // Off in tests that drive `debounce_pass` themselves under a fake clock.
  bool start_debounce_thread = true;
  fs::FileSystem* files = &fs::real_file_system();
  // Told, on a watcher thread, when files that were waiting here left without being handed
  // on as changed (a download's own arrival, a file gone before it settled): the link's
  // waiting count fell and nothing else says so. Empty: nobody is told.
  std::function<void()> on_waiting_dropped;
};

class FolderWatcher {
 public:
  // Starts watching the link's folder. Errors: "Could not create the filesystem watcher: ...",
  // "Could not watch \"<root>\": ...", "Could not start the debounce thread: ...".
  [[nodiscard]] static Result<std::unique_ptr<FolderWatcher>> start(const SyncLink& link, WatchSender sender,
                                                                    FolderWatcherOptions options = {});
  ~FolderWatcher();  // stops
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Clears the running flag, stops the change watcher, joins the debounce thread.
  void stop();
  // First half of stop(), so many watchers can be told at once and then joined.
  void request_stop();

  const std::filesystem::path& root() const { return context_->root; }
  const std::string& folder_reference() const { return context_->folder_reference; }

  // One debounce pass: hands on every file quiet for two seconds. False when the
  // receiving end is gone (the debounce thread then ends).
  bool debounce_pass();
  std::size_t pending_count() const;

  // Counts the notifications handled, so that the debounce thread sleeps while no file
  // waits and wakes at the next one (or at the stop) instead of ticking.
  struct Stirs {
    std::uint64_t count = 0;
    bool stopped = false;
  };

  struct Context {
    std::filesystem::path root;
    std::string folder_reference;
    WatchSender sender;
    PendingFiles pending;
    fs::FileSystem* files;
    std::function<void()> on_waiting_dropped;
    Watched<Stirs> stirs{};
  };

 private:
  explicit FolderWatcher(std::shared_ptr<Context> context) : context_(std::move(context)) {}
  std::shared_ptr<Context> context_;
  std::unique_ptr<ChangeWatcher> change_watcher_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  std::optional<threads::NamedThread<void>> debounce_thread_;
};

// One notification of the change watcher (on its thread).
void watch_sync_folders(FolderWatcher::Context& context, const ChangeNotification& notification);

// The engine's watchers by folder reference.
struct Watchers {
  std::map<std::string, std::unique_ptr<FolderWatcher>> watchers;
  // Set when the engine ends: a pass still running then keeps no watcher.
  bool closed = false;
};
using WatcherTable = Guarded<Watchers>;

// Puts `watcher` in the table; gives back the one it replaces, which the caller stops.
// A closed (or poisoned) table takes none and gives `watcher` itself back.
std::unique_ptr<FolderWatcher> insert_folder_watcher(WatcherTable& table, const std::string& folder_reference,
                                                     std::unique_ptr<FolderWatcher> watcher);

// Stops every watcher in the table: all are told first, then each is joined.
void stop_folder_watchers(WatcherTable& table);

// Stops every watcher and takes no new one from here on.
void close_folder_watchers(WatcherTable& table);

}  // namespace tessaran::sync
