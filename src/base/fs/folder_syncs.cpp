#include "base/fs/folder_syncs.h"

namespace tessaran::fs {

Outcome<void> FolderSyncs::sync(const std::filesystem::path& folder) {
  const std::string key = folder.string();
  std::uint64_t covers = 0;
  {
    MutexLock lock(mutex_);
    Folder& state = folders_[key];
    const std::uint64_t mine = ++state.asked;
    while (state.running && state.done < mine) finished_.wait(mutex_);
    if (state.done >= mine) {
      if (state.last_error) return tl::unexpected(state.last_error);
      return {};
    }
    // This call leads: its sync covers every call so far.
    state.running = true;
    covers = state.asked;
    ++runs_;
  }
  auto synced = files_.sync_folder(folder);
  {
    MutexLock lock(mutex_);
    Folder& state = folders_[key];
    state.running = false;
    state.done = covers;
    state.last_error = synced ? std::error_code() : synced.error();
  }
  finished_.notify_all();
  return synced;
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
