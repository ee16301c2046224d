#pragma once

// The Sync flag, the forced state push, waking a folder and opening synced items: the
// main-thread commands that reach the shell (menus, windows, the file manager).

#include <optional>
#include <string>

#include "base/result.h"
#include "framework/app.h"
#include "sync/commands/sync_commands.h"

namespace tessaran::sync {

// Swaps the Sync flag; the menu, the prewarm and the Preferences window follow it.
[[nodiscard]] Result<void> set_sync_flag_enabled(const framework::App& app, bool enabled,
                                                 const SyncCommandNeighbours& shell);

// Marks the folder (or its owning link) touched; with `snapshot` also brings its next check forward.
[[nodiscard]] Result<void> wake_sync_folder(const framework::App& app, const std::string& folder_reference,
                                            bool snapshot);

// Shows the folder, or the creation's synced file, selected in the file manager.
[[nodiscard]] Result<void> open_sync_local_path(const framework::App& app, const std::string& folder_reference,
                                                const std::optional<std::string>& creation_reference,
                                                const SyncCommandNeighbours& shell);
// Asks the shell window to show a linked folder inside the product.
[[nodiscard]] Result<void> open_sync_folder_in_app(const framework::App& app, const std::string& folder_reference,
                                                   const SyncCommandNeighbours& shell);
// Asks the shell window to show a creation this computer synced.
[[nodiscard]] Result<void> open_sync_creation_in_app(const framework::App& app, const std::string& creation_reference,
                                                     const SyncCommandNeighbours& shell);

}  // namespace tessaran::sync
