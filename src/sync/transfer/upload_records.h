#pragma once

// The uploader's ledger records: the state of an upload's up entries found by
// family, and the folder's activity rows about a file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sqlite/sqlite.h"
#include "product_api/product_api.h"
#include "sync/ledger/ledger.h"
#include "sync/ledger/ledger_activity.h"

namespace tessaran::sync {

// state, updated_at and (when given) creation_sqid of the family's up entries.
[[nodiscard]] Result<void> set_upload_state_by_family(Ledger& ledger, std::string_view family, std::string_view state,
                                                      const std::optional<std::string>& creation_sqid);

ActivityRow new_upload_activity(std::string_view folder_reference, std::string_view kind, std::string_view file_name,
                                std::optional<std::string> detail);

// Replaces the file's error rows by one new "error" row.
[[nodiscard]] product_api::SyncResult<void> record_file_error(Ledger& ledger, std::string_view folder_reference,
                                                              std::string_view relative_path, std::string_view detail);

// Deletes the file's "error" rows; gives how many went.
[[nodiscard]] Result<std::int64_t> clear_file_error_activity(Ledger& ledger, std::string_view folder_reference,
                                                             std::string_view file_name);

}  // namespace tessaran::sync
