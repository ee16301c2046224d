#pragma once

// Following folder renames made in the web app: the local folders that mirror
// them are renamed to match, parents first.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/fs/file_system.h"
#include "base/result.h"

namespace tessaran::sync {

struct FolderRenameJob {
  std::string folder_reference;
  std::filesystem::path from;
  std::filesystem::path to;
  // A sub-folder's rename: both paths lie below this link folder, and the rename goes
  // through a handle of it (LinkFolder). Empty for a link's own folder.
  std::filesystem::path link_folder{};
};

struct FolderRenameOutcome {
  std::vector<FolderRenameJob> renamed;  // with the paths finally used
  std::vector<std::pair<FolderRenameJob, std::string>> failed;
};

// Runs the jobs parent first. A failed job takes the queued jobs below its
// folder out of the pass, so that no child is renamed under a parent that kept
// its old name.
FolderRenameOutcome apply_folder_renames(std::vector<FolderRenameJob> jobs,
                                         fs::FileSystem& files = fs::real_file_system());

// A rename through a free ".tessaran-rename-{pid}-{n}" name in the same parent
// (for a change of letter case only).
[[nodiscard]] Result<void> rename_with_free_temp_name(const std::filesystem::path& from,
                                                      const std::filesystem::path& to,
                                                      fs::FileSystem& files = fs::real_file_system());

}  // namespace tessaran::sync
