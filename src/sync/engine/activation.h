#pragma once

// One activation pass over a link: its folder made sure of, its volume root and
// project type learnt, pending uploads resumed, its units planned and reconciled, its
// size limit kept, its watcher started and an honest health left behind.

#include <optional>
#include <string>
#include <string_view>

#include "product_api/product_api.h"
#include "sync/engine/engine.h"

namespace tessaran::sync {

// The project's name and type, each when the answer holds a text for it.
struct ProjectDetails {
  std::optional<std::string> name;
  std::optional<std::string> type;
};
product_api::SyncResult<ProjectDetails> fetch_project_details(const product_api::ApiContext& api,
                                                              std::string_view project_reference);

// "#FACC15" for the default project type, else the palette colour of the project reference.
std::string project_colour(std::string_view project_reference, const std::optional<std::string>& project_type);

// Records the folder's appearance when it changed. The folder icon file is a Windows
// feature: on Linux nothing is written, and the record still decides repaints.
void paint_folder_icon(SyncEngine& engine, const SyncLink& link, const std::optional<std::string>& project_type);

// A link whose folder is gone takes back the folder a rename moved before a restart (its
// links write lost), so no empty folder starts at the old path: where the renames on file
// lead, and with `ask_remote` also where the current remote names do. `link` and the
// engine's copy take the found path. Fails while the renames on file cannot be read.
Result<void> adopt_renamed_link_folder(SyncEngine& engine, SyncLink& link, bool ask_remote = true);

// True when the link's folder is usable: present, or missing on a present volume and made
// again (its identity then the link's).
bool recreate_link_folder(SyncEngine& engine, const SyncLink& link);

// One pass; every outcome shows in the link's health, the logs and the events.
void activate_link(SyncEngine& engine, SyncLink link);

}  // namespace tessaran::sync
