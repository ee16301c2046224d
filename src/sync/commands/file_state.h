#pragma once

// One creation's sync state, as a product tab's page is told it.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/app.h"
#include "sync/engine/engine.h"

namespace tessaran::sync {

// {"folderReference","creationReference","state","fileName"}; the state from the down
// entry, "unknown" without one (and while the ledger was not opened in this run).
std::string sync_file_state_json(SyncEngine& engine, const std::string& folder_reference,
                                 const std::string& creation_reference);
// The page script with the state's JSON in place of its placeholder.
std::string push_file_state_script(std::string_view state_json);

[[nodiscard]] Result<void> push_sync_file_state(const framework::App& app, const std::string& tab_id,
                                                const std::string& folder_reference,
                                                const std::string& creation_reference,
                                                const std::function<bool(std::string_view)>& is_product_tab_label);

}  // namespace tessaran::sync
