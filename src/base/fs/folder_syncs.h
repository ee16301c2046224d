#pragma once

// Folder syncs shared by callers that rename many files into few folders at once: each
// call returns once a sync of the folder that began after the call did has ended, and
// the calls that arrive while one runs share the next (one sync per batch, not per file).
//
//   if (auto synced = fs::folder_syncs().sync(folder); !synced) log(...);  // after the rename

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "base/fs/file_system.h"
#include "base/thread_annotations.h"

namespace tessaran::fs {

class FolderSyncs {
 public:
  explicit FolderSyncs(FileSystem& files = real_file_system()) : files_(files) {}
  // Makes every name change in `folder` made before this call durable.
  Outcome<void> sync(const std::filesystem::path& folder);
  // Syncs run so far (for tests).
  std::uint64_t syncs_run() const;

 private:
  struct Folder {
    std::uint64_t asked = 0;  // calls so far
    std::uint64_t done = 0;   // calls the last finished sync covered
    bool running = false;
    std::error_code last_error;
  };
  FileSystem& files_;
  mutable Mutex mutex_;
  Condition finished_;
  std::map<std::string, Folder> folders_ TS_GUARDED_BY(mutex_);
  std::uint64_t runs_ TS_GUARDED_BY(mutex_) = 0;
};

// The program's one instance, on the real file system.
FolderSyncs& folder_syncs();

}  // namespace tessaran::fs
