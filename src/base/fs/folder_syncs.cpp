#include "base/fs/folder_syncs.h"

#include <vector>

namespace tessaran::fs {

void FolderSyncs::note(const std::filesystem::path& folder) {
  const std::string key = folder.string();
  {
    MutexLock lock(mutex_);
    std::size_t& count = noted_[key];
    if (++count < kBatch) return;
    noted_.erase(key);
  }
  // A failure is met again by the flush that ends the batch, which reports it.
  if (!sync_one(key)) note(folder);
}

Outcome<void> FolderSyncs::flush() {
  std::vector<std::string> folders;
  {
    MutexLock lock(mutex_);
    for (const auto& [folder, count] : noted_) folders.push_back(folder);
    noted_.clear();
  }
  Outcome<void> first;
  for (const std::string& folder : folders) {
    auto synced = sync_one(folder);
    if (!synced && first) first = synced;
  }
  return first;
}

Outcome<void> FolderSyncs::sync_one(const std::string& folder) {
  {
    MutexLock lock(mutex_);
    ++runs_;
  }
  return files_.sync_folder(folder);
}

std::uint64_t FolderSyncs::syncs_run() const {
  MutexLock lock(mutex_);
  return runs_;
}

FolderSyncs& folder_syncs() {
  static FolderSyncs* syncs = new FolderSyncs();
  return *syncs;
}

}  // namespace tessaran::fs
