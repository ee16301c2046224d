#pragma once

// The Sync pane's add-folder flow: a preselected folder checked and handed to the
// Preferences window, taken once by its page, and the proposed local parent folder.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/strict_json.h"
#include "framework/app.h"
#include "sync/engine/engine.h"

namespace tessaran::sync {

// An object with the four keys (others ignored; one given twice fails) or an array of
// exactly four texts.
[[nodiscard]] Result<AddFolderRequest> read_add_folder_request(strict_json::Reader& reader);
// {"folderReference","folderName","projectReference","projectName"} in that order.
nlohmann::ordered_json add_folder_request_to_json(const AddFolderRequest& request);
// Nothing, or "{key} is empty" / "{key} is longer than 512 bytes" for the first bad field.
std::optional<std::string> add_folder_request_problem(const AddFolderRequest& request);

void store_pending_add_folder(SyncEngine& engine, AddFolderRequest request);
std::optional<AddFolderRequest> take_pending_add_folder(SyncEngine& engine);

// `remembered` when it names an existing folder by a full path, else home/"Tessaran".
std::optional<std::string> suggested_local_parent(const std::optional<std::string>& remembered,
                                                  const std::optional<std::filesystem::path>& home);

}  // namespace tessaran::sync
