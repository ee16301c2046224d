/*
 * Turns raw change notifications of one folder tree into messages for the sync engine. The handler
 * only notes a file's size and the time it last changed, while a separate thread wakes when
 * something is noted, ticks until the size has been steady, checks the disk again and sends the
 * file on. Both work on one shared context whose pending map has its own mutex, and that mutex is
 * not held while the disk is read or a message is sent. A departure skips the wait and is sent
 * from the handler. Stopping goes in two steps, flag first and join second, which the table
 * functions at the end use to end many watchers together.
 */
#include "sync/engine/folder_watcher.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log/log.h"
#include "sync/transfer/downloader.h"

namespace tessaran::sync {

namespace {

namespace stdfs = std::filesystem;

// Folds only the letters A to Z, so the result does not depend on the locale; bytes of other
// characters must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// `path` relative to `root`, or none when it is not below it (the root itself gives an
// empty path).
std::optional<stdfs::path> relative_under(const stdfs::path& root, const stdfs::path& path) {
  // Compares whole components, not characters: /s/ab is not below /s/a. The test is on the text
  // alone; links and ".." are not resolved, so both paths must be written from the same root.
  auto [root_end, rest] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  if (root_end != root.end()) {
    // A root written with a final separator has an empty last component.
    if (!(std::next(root_end) == root.end() && root_end->empty())) return std::nullopt;
  }
  stdfs::path out;
  for (; rest != path.end(); ++rest) {
    if (!rest->empty()) out /= *rest;
  }
  return out;
}

// Gives none for a path outside the root, for the root itself and for ignored names, so a removal
// of any of these is never sent on.
std::optional<stdfs::path> usable_relative(const stdfs::path& root, const stdfs::path& path) {
  auto relative = relative_under(root, path);
  if (!relative || relative->empty() || is_ignored_sync_name(*relative)) return std::nullopt;
  return relative;
}

// True when the file was waiting (a removal is no change the link waits for).
bool send_removed(FolderWatcher::Context& context, const stdfs::path& relative) {
  const bool dropped = forget_pending_file(context.pending, relative);
  // A gone receiver drops the message; the other paths are still handled.
  (void)context.sender.send({context.folder_reference, relative, WatchKind::Removed});
  return dropped;
}

void tell_waiting_dropped(const FolderWatcher::Context& context) {
  if (context.on_waiting_dropped) context.on_waiting_dropped();
}

}  // namespace

// The dot rule looks at each component, so "a/.git/x" is ignored because of its folder; the later
// rules look at the last name only. An empty path, or one ending in a separator, has no file name
// and counts as ignored.
bool is_ignored_sync_name(const stdfs::path& relative) {
  for (const stdfs::path& component : relative) {
    const std::string text = component.string();
    if (!text.empty() && text.front() == '.') return true;
  }
  if (!relative.has_filename()) return true;
  const std::string name = relative.filename().string();
  if (name.starts_with("~$")) return true;
  if (name == "Icon\r") return true;
  if (iequals_ascii(name, "thumbs.db") || iequals_ascii(name, "desktop.ini")) return true;
  // Only the text after the last dot counts, and it must match whole: "a.zip.part" is ignored,
  // "a.partial" and a file named just "tmp" are not.
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    for (std::string_view ignored : {"tmp", "part", "icloud", "crdownload"}) {
      if (iequals_ascii(extension, ignored)) return true;
    }
  }
  return false;
}

std::string format_byte_size(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  static constexpr std::string_view kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  std::size_t unit = 0;
  std::uint64_t divisor = 1;
  // The unit is fixed here, before rounding, so a value can round up to 1000 of its unit. For
  // 999999 the loop stops at KB with quotient 999 and remainder 999, and the result is "1000 KB".
  while (unit < 4 && bytes / divisor >= 1000) {
    divisor *= 1000;
    ++unit;
  }
  const std::uint64_t quotient = bytes / divisor;
  const std::uint64_t remainder = bytes % divisor;
  if (unit <= 2) {
    const std::uint64_t whole = quotient + (remainder * 2 >= divisor ? 1 : 0);
    return fmt::format("{} {}", whole, kUnits[unit]);
  }
  // Tenths are rounded half up in integers, and a carry runs into the whole part: 1960000000 gives
  // 1 * 10 + 10 = 20 tenths, shown as "2 GB" without a decimal. The remainder is below 10^12, so
  // multiplying it by ten cannot overflow.
  const std::uint64_t tenths = quotient * 10 + (remainder * 10 + divisor / 2) / divisor;
  if (tenths % 10 == 0) return fmt::format("{} {}", tenths / 10, kUnits[unit]);
  return fmt::format("{}.{} {}", tenths / 10, tenths % 10, kUnits[unit]);
}

bool forget_pending_file(PendingFiles& pending, const stdfs::path& relative) {
  std::lock_guard lock(pending.mutex);
  return pending.files.erase(relative) > 0;
}

// The disk decides, not the kind of event: the handler calls this for new, changed and renamed
// paths, and the debounce pass calls it to check a file again before sending. Recording or
// refreshing returns false; only a removed entry gives true.
bool track_pending_file(const stdfs::path& root, const stdfs::path& absolute, PendingFiles& pending,
                        fs::FileSystem& files) {
  auto relative = relative_under(root, absolute);
  if (!relative || relative->empty()) return false;
  if (is_ignored_sync_name(*relative)) return forget_pending_file(pending, *relative);
  // lstat does not follow links, so a link to a regular file is not taken for one.
  auto info = files.lstat(absolute);
  if (!info || info->type != fs::FileType::Regular) return forget_pending_file(pending, *relative);
  const auto now = clock().now_steady();
  std::lock_guard lock(pending.mutex);
  auto found = pending.files.find(*relative);
  // An event that leaves the size alone does not restart the quiet period, so the two seconds
  // count from the last change of size seen here.
  if (found != pending.files.end() && found->second.size == info->size) return false;
  pending.files[*relative] = PendingFile{info->size, now};
  return false;
}

void watch_sync_folders(FolderWatcher::Context& context, const ChangeNotification& notification) {
  if (notification.error) {
    // An error carries no file to handle, so any paths with it are passed over and the debounce
    // thread is not woken.
    log::warn(kWatcherLogTarget, "sync: watcher error under {}: {}", context.root.string(), *notification.error);
    return;
  }
  bool dropped = false;
  for (const stdfs::path& path : notification.paths) {
    switch (notification.kind) {
      case ChangeKind::Any:
      case ChangeKind::Created:
      case ChangeKind::Modified:
        if (track_pending_file(context.root, path, context.pending, *context.files)) dropped = true;
        break;
      case ChangeKind::Renamed: {
        auto relative = usable_relative(context.root, path);
        if (!relative) break;
        // A rename is reported for the old name and the new one alike. Whether something exists at
        // the path now tells them apart: the new name starts to wait like any changed file, the
        // old one is sent as removed.
        const bool left = context.files->lstat(path)
                              ? track_pending_file(context.root, path, context.pending, *context.files)
                              : send_removed(context, *relative);
        if (left) dropped = true;
        break;
      }
      case ChangeKind::Removed: {
        auto relative = usable_relative(context.root, path);
        if (relative && send_removed(context, *relative)) dropped = true;
        break;
      }
      case ChangeKind::Accessed:
      case ChangeKind::Other:
        break;
    }
  }
  // Told once for the whole notification, however many files it dropped.
  if (dropped) tell_waiting_dropped(context);
  // After the files were recorded: a debounce thread that found none waiting wakes now.
  context.stirs.change([](FolderWatcher::Stirs& stirs) { ++stirs.count; });
}

Result<std::unique_ptr<FolderWatcher>> FolderWatcher::start(const SyncLink& link, WatchSender sender,
                                                            FolderWatcherOptions options) {
  std::error_code error;
  // The root is resolved once and handed to the change watcher in the same form, so that reported
  // paths start with the components relative_under() compares. If it cannot be resolved, the
  // link's own path is used as it stands.
  stdfs::path root = stdfs::canonical(link.local_path, error);
  if (error) root = link.local_path;
  // Shared by the handler, the thread and the watcher, so the handler can run before start() has
  // returned the watcher.
  auto context = std::shared_ptr<Context>(new Context{
      root, link.folder_reference, std::move(sender), {}, options.files, std::move(options.on_waiting_dropped)});
  std::unique_ptr<FolderWatcher> watcher(new FolderWatcher(context));

  auto change_watcher = options.make_change_watcher(
      [context](const ChangeNotification& notification) { watch_sync_folders(*context, notification); });
  if (!change_watcher) return fail(fmt::format("Could not create the filesystem watcher: {}", change_watcher.error()));
  if (auto watched = (*change_watcher)->watch(root); !watched) {
    (*change_watcher)->stop();
    return fail(fmt::format("Could not watch \"{}\": {}", root.string(), watched.error()));
  }
  watcher->change_watcher_ = std::move(*change_watcher);

  if (options.start_debounce_thread) {
    auto running = watcher->running_;
    // The thread uses this plain pointer, so the watcher must outlive it; the destructor makes
    // sure by joining in stop().
    FolderWatcher* self = watcher.get();
    auto thread = threads::spawn_named_thread(
        fmt::format("sync-watcher-debounce-{}", link.folder_reference), [running, self, context] {
          while (running->load()) {
            // Read before the files are counted: a file recorded after the count stirs again.
            const std::uint64_t seen = context->stirs.read([](const Stirs& stirs) { return stirs.count; });
            if (self->pending_count() == 0) {
              // Nothing to settle: no tick until a notification or the stop.
              context->stirs.wait_then([seen](const Stirs& stirs) { return stirs.count != seen || stirs.stopped; },
                                       [](Stirs&) { return 0; });
              continue;
            }
            clock().sleep_for(kDebounceTick);
            // The stop may have come during the sleep, and no further file is then handed on.
            if (!running->load()) return;
            if (!self->debounce_pass()) return;
          }
        });
    if (!thread) {
      watcher->change_watcher_->stop();
      watcher->change_watcher_.reset();
      return fail(fmt::format("Could not start the debounce thread: {}", thread.error()));
    }
    watcher->debounce_thread_.emplace(std::move(*thread));
  }
  return watcher;
}

FolderWatcher::~FolderWatcher() { stop(); }

// The flag is cleared before the wake-up, so a thread woken by `stopped` finds it false at the top
// of its loop and leaves instead of going round again.
void FolderWatcher::request_stop() {
  running_->store(false);
  context_->stirs.change([](Stirs& stirs) { stirs.stopped = true; });
}

// Can be called again: what was stopped and joined is reset, so a later call, such as the
// destructor's, finds nothing to do. Do not call it from the debounce thread, which it joins.
void FolderWatcher::stop() {
  request_stop();
  if (change_watcher_) {
    change_watcher_->stop();
    change_watcher_.reset();
  }
  if (debounce_thread_) {
    (void)debounce_thread_->join();  // a failure inside the thread is swallowed
    debounce_thread_.reset();
  }
}

std::size_t FolderWatcher::pending_count() const {
  std::lock_guard lock(context_->pending.mutex);
  return context_->pending.files.size();
}

// Works in two steps: it copies the due files under the lock, then handles them one by one without
// it. The second step needs that, because track_pending_file() takes the same mutex, which is not
// recursive.
bool FolderWatcher::debounce_pass() {
  Context& context = *context_;
  const auto quiet = [](Clock::SteadyTime since, Clock::SteadyTime now) {
    // The cast drops fractions: 1999 ms count as 1 s and are not yet quiet. An entry recorded
    // after `now` was read gives a negative span and is not quiet either.
    return std::chrono::duration_cast<std::chrono::seconds>(now - since) >= kQuietPeriod;
  };
  std::vector<std::pair<stdfs::path, std::uint64_t>> due;
  {
    const auto now = clock().now_steady();
    std::lock_guard lock(context.pending.mutex);
    for (const auto& [relative, file] : context.pending.files) {
      if (quiet(file.last_change, now)) due.emplace_back(relative, file.size);
    }
  }
  bool dropped = false;
  for (const auto& [relative, size] : due) {
    // Growth that no event has reported yet is caught here. A file due with 10 bytes that now has
    // 12 gets a fresh entry with the present time, fails the size test below and waits another two
    // seconds.
    if (track_pending_file(context.root, context.root / relative, context.pending, *context.files)) dropped = true;
    {
      const auto now = clock().now_steady();
      std::lock_guard lock(context.pending.mutex);
      auto found = context.pending.files.find(relative);
      if (found == context.pending.files.end() || found->second.size != size ||
          !quiet(found->second.last_change, now)) {
        continue;
      }
    }
    // A download's own arrival, still as it left it, is no change to upload.
    const stdfs::path absolute = context.root / relative;
    if (auto info = context.files->lstat(absolute); info && take_placed_download(absolute, *info)) {
      if (forget_pending_file(context.pending, relative)) dropped = true;
      continue;
    }
    // Sent before it is forgotten, so the file still counts as waiting until the channel has taken
    // it. When the send fails the entry stays and the pass ends.
    if (!context.sender.send({context.folder_reference, relative, WatchKind::Changed})) return false;
    forget_pending_file(context.pending, relative);
  }
  if (dropped) tell_waiting_dropped(context);
  return true;
}

// The replaced watcher is returned rather than stopped here, because stopping joins a thread and
// the table's lock is still held. The result is null when the reference had no watcher before.
std::unique_ptr<FolderWatcher> insert_folder_watcher(WatcherTable& table, const std::string& folder_reference,
                                                     std::unique_ptr<FolderWatcher> watcher) {
  auto held = table.lock();
  if (!held || (*held)->closed) return watcher;
  auto& slot = (*held)->watchers[folder_reference];
  std::unique_ptr<FolderWatcher> old = std::move(slot);
  slot = std::move(watcher);
  return old;
}

// The watchers are swapped out under the lock and joined without it, so the table stays usable
// meanwhile and is left empty. Telling all first lets their last ticks run side by side: eight
// threads asleep end in about one 250 ms tick, not eight.
void stop_folder_watchers(WatcherTable& table) {
  std::map<std::string, std::unique_ptr<FolderWatcher>> stopping;
  (void)table.with_lock([&](Watchers& held) { stopping.swap(held.watchers); });
  for (auto& [reference, watcher] : stopping) watcher->request_stop();
  for (auto& [reference, watcher] : stopping) watcher->stop();
}

// Closed before the watchers are taken out; otherwise one inserted between the two steps would
// stay in the table, running.
void close_folder_watchers(WatcherTable& table) {
  (void)table.with_lock([](Watchers& held) { held.closed = true; });
  stop_folder_watchers(table);
}

}  // namespace tessaran::sync
