#pragma once

// Where a link's local folder goes and whether it may be used: the chosen parent, the
// folder named after the project (and the remote folder) inside it, and what is there.
//
//   if (auto checked = check_link_parent_folder(parent); !checked) return checked;
//   auto folder = link_folder_path(parent, project_name, folder_name, project_root);

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessaran::sync {

// The text with Unicode white space removed at both ends.
std::string trim_parent_text(std::string_view text);

// The parent must be a full path, without "..", below the root, and a folder when it exists.
[[nodiscard]] Result<void> check_link_parent_folder(std::string_view parent);

// parent / safe project name, and / safe folder name unless the link is the project's root.
std::string link_folder_path(std::string_view parent, std::string_view project_name, std::string_view folder_name,
                             bool project_root);

// "sync-error:folder-name-not-allowed" (after a warning) when `folder` is not below `parent`.
[[nodiscard]] Result<void> ensure_link_path_inside(std::string_view parent, std::string_view folder);

// Nothing there, an empty folder, or (with `allow_existing`) any folder is accepted;
// "sync-error:destination-not-a-folder", "sync-error:destination-not-empty:<count>" or
// "Could not read the local folder ..." otherwise.
[[nodiscard]] Result<void> check_link_destination(std::string_view folder, bool allow_existing);

}  // namespace tessaran::sync
