/*
 * Groups changed names by folder and makes one sync_folder call for each batch. note takes a full
 * batch out of the map, flush takes the whole map; both let go of the mutex before sync_one, so a
 * waiting callback may call note again.
 */
#include "base/fs/folder_syncs.h"

#include <utility>

namespace tessaran::fs {

void FolderSyncs::note(const std::filesystem::path& folder, AfterSync after) {
  const std::string key = folder.string();
  std::vector<AfterSync> due;
  {
    MutexLock lock(mutex_);
    Batch& batch = noted_[key];
    if (after) batch.after.push_back(std::move(after));
    // With kBatch at 64, the first 63 names return here and the 64th goes on to sync.
    if (++batch.names < kBatch) return;
    due = std::move(batch.after);
    noted_.erase(key);
  }
  // A failure is met again by the flush that ends the batch, which reports it.
  if (!sync_one(key, due)) note(folder);
}

Outcome<void> FolderSyncs::flush() {
  std::map<std::string, Batch> batches;
  {
    MutexLock lock(mutex_);
    batches.swap(noted_);
  }
  Outcome<void> first;
  for (auto& [folder, batch] : batches) {
    auto synced = sync_one(folder, batch.after);
    if (!synced && first) first = synced;
  }
  return first;
}

Outcome<void> FolderSyncs::sync_one(const std::string& folder, std::vector<AfterSync>& after) {
  {
    MutexLock lock(mutex_);
    ++runs_;
  }
  auto synced = files_.sync_folder(folder);
  for (AfterSync& each : after) each();
  return synced;
}

std::uint64_t FolderSyncs::syncs_run() const {
  MutexLock lock(mutex_);
  return runs_;
}

}  // namespace tessaran::fs
