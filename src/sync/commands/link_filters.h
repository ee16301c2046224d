#pragma once

// Changing a link's filters: narrower filters only change the stored link; wider ones
// forget what the old ones turned away, re-list the folders and offer refused files again.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "sync/engine/engine.h"

namespace tessaran::sync {

// A maxFileBytes of 0 is no limit; ids of 0 or below go, the rest sorted without repeats.
SyncFilters normalize_sync_filters(SyncFilters filters);
// True when `after` lets through something `before` turned away.
bool is_filter_relaxation(const SyncFilters& before, const SyncFilters& after);

// Deletes the ignored down entries of the folder and its subtree folders and their
// watermarks, after raising the folder's rescan generation; gives the rows deleted.
[[nodiscard]] Result<std::uint64_t> forget_ignored_entries(Ledger& ledger, std::string_view folder_reference);
[[nodiscard]] Result<void> clear_folder_watermark(Ledger& ledger, std::string_view folder_reference);
// The local paths of the folder's ignored up entries, oldest first.
[[nodiscard]] Result<std::vector<std::optional<std::string>>> query_ignored_uploads(Ledger& ledger,
                                                                                    std::string_view folder_reference);
// One message per path whose file is still a regular file inside the link's folder; in a
// recursive link only files directly in the link's folder.
std::vector<WatchMessage> rejected_upload_events(const std::vector<std::optional<std::string>>& paths,
                                                 const SyncLink& link);

[[nodiscard]] Result<void> set_sync_link_filters(const framework::App& app, const std::string& folder_reference,
                                                 const SyncFilters& filters);

}  // namespace tessaran::sync
