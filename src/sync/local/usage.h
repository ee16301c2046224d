#pragma once

// Measuring a local folder for the Sync pane.

#include <cstdint>
#include <filesystem>

#include "base/fs/file_system.h"

namespace tessaran::sync {

struct FolderUsage {
  std::uint64_t bytes = 0;  // both stop at the largest value instead of wrapping
  std::uint64_t files = 0;
};

// Total size and count of the regular files below `folder`; symbolic links are
// not followed and unreadable folders count nothing. Never fails.
FolderUsage measure_local_folder(const std::filesystem::path& folder, fs::FileSystem& files = fs::real_file_system());

}  // namespace tessaran::sync
