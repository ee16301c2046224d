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

// The same place, whole components (a trailing separator or "." aside).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// One path lies at or under the other, whole components.
bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b);

// The rename check; blocks its thread.
void follow_web_app_renames(SyncEngine& engine);

// Writes the links file from `links`, the engine's list the caller holds locked; on
// failure the links stay dirty and the run task writes again.
[[nodiscard]] Result<void> persist_sync_links_locked(SyncEngine& engine, const std::vector<SyncLink>& links);

// Where a link's folder stands, and the names it is named after.
struct LinkFolderState {
  std::string local_path;
  std::string project_name;
  std::string folder_name;
};

// The places a link's folder goes through in one rename check: the first before any
// rename, then one after each rename of the folder or its project folder.
struct PendingLinkRename {
  std::string folder_reference;
  std::vector<LinkFolderState> states;
};

// "sync-renames.json" in the app data folder: written before the first rename on disk
// and removed once the links file holds the new paths, so that after a crash between
// the two the link finds its folder again, whatever the names became meanwhile.
std::filesystem::path sync_renames_path(const std::filesystem::path& app_data_dir);

// The links' way through `ops` (as applied: parents first, later paths rebased); links
// whose folder no operation moves are left out. `changes` holds the new (project, folder)
// names per link.
std::vector<PendingLinkRename> plan_pending_renames(
    const std::vector<SyncLink>& links, const std::vector<RenameOp>& ops,
    const std::map<std::string, std::pair<std::string, std::string>>& changes);

// The pending renames on file; none when there is no file (or it is not one of
// ours). Fails when the file is there but cannot be read: "none" would cut a link
// off from a folder that a rename moved.
Result<std::vector<PendingLinkRename>> read_pending_renames(SyncEngine& engine);

}  // namespace tessaran::sync
