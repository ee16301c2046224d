#pragma once

// The sync's app commands, registered into the program's command table.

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
};

[[nodiscard]] Result<void> add_sync_commands(framework::CommandTable& table, SyncCommandNeighbours neighbours = {});

}  // namespace tessaran::sync
