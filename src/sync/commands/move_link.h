#pragma once

// Moving a link's local folder to a new parent, with the link's work marks held.

#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "framework/app.h"
#include "sync/engine/engine.h"

namespace tessaran::sync {

// Takes the gone links out of the list and saves it, after checking the new folder
// against the links that remain; gives each displaced link's (reference, folder).
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> drop_gone_overlapping_links(
    SyncEngine& engine, const std::vector<std::string>& gone, const std::string& new_folder,
    const std::string& moved_reference);

// The sync units' folders of the link carried from below `old_folder` to below `new_folder`.
void rebase_unit_paths(SyncEngine& engine, const std::string& folder_reference, const std::string& old_folder,
                       const std::string& new_folder);

// The moved link's status as JSON text, or the refusal.
asio::awaitable<Result<std::string>> move_sync_link(framework::App app, std::string folder_reference,
                                                    std::string parent_text);

}  // namespace tessaran::sync
