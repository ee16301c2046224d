#pragma once

// A recursive file-system change watcher behind a small interface, so the folder
// watcher's logic can run under a scripted fake. The real one is inotify.
//
//   auto watcher = make_inotify_change_watcher([](const ChangeNotification& n) { ... });
//   if (!watcher) return fail(...);
//   auto watched = (*watcher)->watch(root);   // every folder below gets a watch
//   ...
//   (*watcher)->stop();                       // no notification after it returns

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tessaran::sync {

enum class ChangeKind {
  Any,       // something changed; look at the path
  Accessed,  // read only
  Created,
  Modified,  // data or metadata
  Renamed,   // either side of a rename
  Removed,
  Other,
};

// Either an error or an event with absolute paths that begin with the watched root.
struct ChangeNotification {
  std::optional<std::string> error;
  ChangeKind kind = ChangeKind::Other;
  std::vector<std::filesystem::path> paths;
};

// Called one notification at a time on the watcher's own thread.
using ChangeHandler = std::function<void(const ChangeNotification&)>;

class ChangeWatcher {
 public:
  virtual ~ChangeWatcher() = default;
  // Watches `root` and every folder below it.
  [[nodiscard]] virtual Result<void> watch(const std::filesystem::path& root) = 0;
  // Stops the watcher's thread; no notification arrives after it returns.
  virtual void stop() = 0;
};

using ChangeWatcherFactory = std::function<Result<std::unique_ptr<ChangeWatcher>>(ChangeHandler handler)>;

// inotify. A folder created inside gets a watch and one scan (its files are reported as
// created); a lost-events overflow rescans the whole tree and reports every file.
[[nodiscard]] Result<std::unique_ptr<ChangeWatcher>> make_inotify_change_watcher(ChangeHandler handler);

}  // namespace tessaran::sync
