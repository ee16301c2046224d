#pragma once

// Following renames made in the web app: the link, project and unit folders renamed
// on disk (never over another folder), the new names and paths stored, the touched
// links activated again. At most once per 300 s, from the sync pass.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sync/engine/engine.h"
#include "sync/local/rename.h"

namespace tessaran::sync {

using RenameOp = FolderRenameJob;

// A rename of `path` (named after `old_name`) to `new_name` in the same parent; none
// when the new name is unusable or equal, or the folder was not named after the old name.
std::optional<RenameOp> plan_folder_rename(const std::string& folder_reference, const std::filesystem::path& path,
                                           std::string_view old_name, std::string_view new_name);

// One path lies at or under the other, whole components.
bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b);

// The rename check; blocks its thread.
void follow_web_app_renames(SyncEngine& engine);

// Writes the links file from the list in memory; on failure the links stay dirty and
// the run task writes again. The caller holds the links lock.
[[nodiscard]] Result<void> persist_sync_links_locked(SyncEngine& engine);

}  // namespace tessaran::sync
