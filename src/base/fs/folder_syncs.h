#pragma once

// Folder syncs for many renames into few folders: each rename is noted, and the folder
// is synced once for the batch (by flush, at the end of a pass, or when a folder has
// gathered kBatch names), not once per file. What may only be written once a name is
// durable (a download's "done" row) is given with the name and runs after its folder's sync.
//
//   syncs.note(folder, [&] { mark_done(row); });   // after the rename into place
//   ...
//   syncs.flush();        // the pass is over: every noted name is durable, every row written

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/fs/file_system.h"
#include "base/thread_annotations.h"

namespace tessaran::fs {

class FolderSyncs {
 public:
  static constexpr std::size_t kBatch = 64;
  // Runs once the folder's sync was tried (after a failed one too, which is reported: a
  // folder that cannot be synced would otherwise hold its rows for ever).
  using AfterSync = std::function<void()>;

  explicit FolderSyncs(FileSystem& files = real_file_system()) : files_(files) {}
  // A name in `folder` changed; the folder's kBatch-th noted change syncs it at once.
  void note(const std::filesystem::path& folder, AfterSync after = {});
  // Syncs every folder noted since its last sync and runs what waited for it; gives the
  // first failure.
  Outcome<void> flush();
  // Syncs run so far (for tests).
  std::uint64_t syncs_run() const;

 private:
  struct Batch {
    std::size_t names = 0;
    std::vector<AfterSync> after;
  };
  Outcome<void> sync_one(const std::string& folder, std::vector<AfterSync>& after);

  FileSystem& files_;
  mutable Mutex mutex_;
  std::map<std::string, Batch> noted_ TS_GUARDED_BY(mutex_);
  std::uint64_t runs_ TS_GUARDED_BY(mutex_) = 0;
};

}  // namespace tessaran::fs
