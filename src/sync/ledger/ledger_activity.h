#pragma once

// The activity feed: what the sync did, as the Sync pane and the product tabs
// show it. The table keeps the newest 500 rows by id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/ledger/ledger.h"

namespace tessaran::sync {

namespace activity_kind {
inline constexpr std::string_view kDownloaded = "downloaded";
inline constexpr std::string_view kUploaded = "uploaded";
inline constexpr std::string_view kMoved = "moved";
inline constexpr std::string_view kEvicted = "evicted";
inline constexpr std::string_view kTrashed = "trashed";
inline constexpr std::string_view kIgnored = "ignored";
inline constexpr std::string_view kError = "error";
}  // namespace activity_kind

inline constexpr std::int64_t kActivityKeep = 500;

struct ActivityRow {
  std::int64_t id = 0;  // 0 until inserted
  std::string folder_reference;
  std::string kind;
  std::string file_name;
  std::optional<std::string> detail;
  std::optional<std::string> creation_reference;
  std::int64_t at = 0;
};

// A row stamped now, with no id and no creation reference.
ActivityRow new_activity_record(std::string_view folder_reference, std::string_view kind, std::string_view file_name,
                                std::optional<std::string> detail);
ActivityRow activity_with_creation_reference(ActivityRow row, std::string creation_reference);

// Inserts the row and trims the table to the newest 500; gives the new id. A
// failed trim is reported, but the row stays.
[[nodiscard]] Result<std::int64_t> insert_activity(Ledger& ledger, const ActivityRow& row);
// Inserts the row unless the feed still holds one of the same folder, kind, creation and
// detail: a failure met at every check is told once. Gives whether it inserted.
[[nodiscard]] Result<bool> insert_activity_once(Ledger& ledger, const ActivityRow& row);
// Newest first.
[[nodiscard]] Result<std::vector<ActivityRow>> query_recent_activity(Ledger& ledger, std::uint32_t limit);
// The same, only the rows after id `after`.
[[nodiscard]] Result<std::vector<ActivityRow>> query_activity_after(Ledger& ledger, std::int64_t after,
                                                                    std::uint32_t limit);
// Ascending id, stable.
std::vector<ActivityRow> sort_activity_rows(std::vector<ActivityRow> rows);
// Compact JSON with all seven members in their fixed order.
std::string activity_item_to_json(const ActivityRow& row);

}  // namespace tessaran::sync
