#pragma once

// The Sync pane's main-thread commands that change or read the link list and the
// activity feed: removing a link, its size limit, reading and clearing the feed.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framework/app.h"

namespace tessaran::sync {

// Writes the list without the link first; only then stops its watcher and forgets its state.
[[nodiscard]] Result<void> remove_sync_link(const framework::App& app, const std::string& folder_reference);
// 0 or none clears the limit; applies it at once and re-offers evicted files when it was raised.
[[nodiscard]] Result<void> set_sync_link_max_bytes(const framework::App& app, const std::string& folder_reference,
                                                   std::optional<std::uint64_t> max_bytes);
// The newest rows, newest first; an empty list when the ledger cannot give them. Read
// through the ledger's reader when it has one (quick, waiting for no writer), else on the
// writer's connection (open it first if need be: not on the main thread).
[[nodiscard]] Result<nlohmann::ordered_json> sync_activity(const framework::App& app, std::uint32_t limit);
// Deletes the error rows of every folder, or of one folder and the folders it owns.
[[nodiscard]] Result<void> clear_activity_errors(const framework::App& app,
                                                 const std::optional<std::string>& folder_reference);

// The SyncWebState for pages: {flagEnabled, uploadsEnabled, links, mirroredFolderReferences,
// mirroredFolderOwners}, as "tessaran://sync-state-changed" carries it.
[[nodiscard]] Result<std::string> sync_web_state(const framework::App& app);
// The same without waiting for the ledger's lock: nothing while someone else holds it
// (the start-up count aside, see build_link_statuses).
[[nodiscard]] Result<std::optional<std::string>> sync_web_state_if_free(const framework::App& app);
// Swaps the uploads switch; a change is logged and told to the pages, no change only logged.
[[nodiscard]] Result<void> set_sync_uploads_enabled(const framework::App& app, bool enabled);

}  // namespace tessaran::sync
