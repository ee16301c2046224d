#pragma once

// Folder syncs for many renames into few folders: each rename is noted, and the folder
// is synced once for the batch (by flush, at the end of a pass, or when a folder has
// gathered kBatch names), not once per file.
//
//   fs::folder_syncs().note(folder);   // after the rename into place
//   ...
//   fs::folder_syncs().flush();        // the pass is over: every noted name is durable

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "base/fs/file_system.h"
#include "base/thread_annotations.h"

namespace tessaran::fs {

class FolderSyncs {
 public:
  static constexpr std::size_t kBatch = 64;

  explicit FolderSyncs(FileSystem& files = real_file_system()) : files_(files) {}
  // A name in `folder` changed; the folder's kBatch-th noted change syncs it at once.
  void note(const std::filesystem::path& folder);
  // Syncs every folder noted since its last sync; gives the first failure.
  Outcome<void> flush();
  // Syncs run so far (for tests).
  std::uint64_t syncs_run() const;

 private:
  Outcome<void> sync_one(const std::string& folder);

  FileSystem& files_;
  mutable Mutex mutex_;
  std::map<std::string, std::size_t> noted_ TS_GUARDED_BY(mutex_);
  std::uint64_t runs_ TS_GUARDED_BY(mutex_) = 0;
};

// The program's one instance, on the real file system.
FolderSyncs& folder_syncs();

}  // namespace tessaran::fs
