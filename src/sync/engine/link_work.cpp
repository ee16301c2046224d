#include "sync/engine/link_work.h"

#include <memory>

namespace tessaran::sync {

void stop_link_watcher(SyncEngine& engine, const std::string& folder_reference) {
  std::unique_ptr<FolderWatcher> watcher;
  {
    std::lock_guard lock(engine.watchers.mutex);
    auto found = engine.watchers.watchers.find(folder_reference);
    if (found == engine.watchers.watchers.end()) return;
    watcher = std::move(found->second);
    engine.watchers.watchers.erase(found);
  }
  // Joined outside the lock: its debounce thread may be handing a file on.
  if (watcher) watcher->stop();
}

bool try_begin_link_work(SyncEngine& engine, const std::string& folder_reference) {
  std::lock_guard lock(engine.engine_mutex);
  LinkRuntime& record = link_runtime_entry(engine, folder_reference);
  if (record.busy) return false;
  record.reconciling = true;
  record.busy = true;
  return true;
}

LinkWorkStart begin_link_work_when_idle(SyncEngine& engine, const std::string& folder_reference) {
  std::lock_guard lock(engine.engine_mutex);
  LinkRuntime& record = link_runtime_entry(engine, folder_reference);
  if (record.busy) return LinkWorkStart::Busy;
  if (record.reconciling) return LinkWorkStart::Reconciling;
  record.reconciling = true;
  record.busy = true;
  return LinkWorkStart::Begun;
}

void end_link_work(SyncEngine& engine, const std::string& folder_reference) {
  std::lock_guard lock(engine.engine_mutex);
  auto found = engine.runtime.find(folder_reference);
  if (found == engine.runtime.end()) return;
  found->second.reconciling = false;
  found->second.busy = false;
}

}  // namespace tessaran::sync
