#pragma once

// The sync's app commands, registered into the program's command table.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "framework/app.h"
#include "framework/dispatch.h"
#include "sync/engine/engine.h"

namespace tessaran::sync {

// What the commands reach of other subsystems; a command whose neighbour is unset is absent.
struct SyncCommandNeighbours {
  // The Preferences window on its Sync pane, with the add-folder request when given.
  std::function<bool(const framework::App&, std::optional<AddFolderRequest>)> show_sync_pane;
  // Whether a label names a product tab (for the file-state push into one).
  std::function<bool(std::string_view)> is_product_tab_label;
  // The watched folders and the page sync state into every page but `main`, even unchanged.
  std::function<void(const framework::App&)> push_web_state_forced;
  // The Sync entries of the tray and the application menu, posted to the main thread.
  std::function<void(const framework::App&, bool visible)> apply_sync_menu_visibility;
  // A hidden Preferences window prepared a few seconds later, one pending at a time.
  std::function<void(const framework::App&)> spawn_sync_window_prewarm;
  // Closes the Preferences window when it exists and is hidden; a visible one stays.
  std::function<void(const framework::App&)> close_hidden_preferences;
  // Shows a path selected in its folder in the file manager, from a thread of its own.
  std::function<Result<void>(const framework::App&, const std::filesystem::path&)> open_path_in_thread;
  // Un-minimises, shows and focuses the shell window.
  std::function<void(const framework::App&)> show_main_window;
  // An event with a JSON string payload to the shell window.
  std::function<Result<void>(const framework::App&, std::string_view event, std::string_view text)> emit_text_to_main;
};

[[nodiscard]] Result<void> add_sync_commands(framework::CommandTable& table, SyncCommandNeighbours neighbours = {});

}  // namespace tessaran::sync
