#pragma once

// Named values of the ledger (`meta`): the two global markers and the per-folder
// keys "folder:{reference}:{name}"; and forgetting all the ledger holds for a folder.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/ledger/ledger.h"

namespace tessaran::sync {

namespace meta_key {
inline constexpr std::string_view kSchemaVersion = "schema_version";
inline constexpr std::string_view kWatermarkRepairVersion = "watermark_repair_version";
// Names of the per-folder keys; these four are all of them.
inline constexpr std::string_view kSubtreeOwner = "subtree_owner";
inline constexpr std::string_view kCreationDateStart = "creation_date_start";
inline constexpr std::string_view kRescanGeneration = "rescan_generation";
inline constexpr std::string_view kMassMissingStreak = "mass_missing_streak";
inline constexpr std::array<std::string_view, 4> kPerFolder = {kCreationDateStart, kRescanGeneration,
                                                               kMassMissingStreak, kSubtreeOwner};
}  // namespace meta_key

// "folder:{}:{}" with the folder reference and the key name.
std::string folder_meta_key(std::string_view folder_reference, std::string_view name);

// The value, or none when the key was never written.
[[nodiscard]] Result<std::optional<std::string>> get_meta_value(Ledger& ledger, std::string_view key);
[[nodiscard]] Result<void> set_meta_value(Ledger& ledger, std::string_view key, std::string_view value);

// Folder references of the mirrored subfolders owned by `owner_reference`.
[[nodiscard]] Result<std::vector<std::string>> query_subtree_owners(Ledger& ledger, std::string_view owner_reference);
// The reference inside "folder:{}:subtree_owner", or none.
std::optional<std::string> parse_subtree_owner_key(std::string_view key);
[[nodiscard]] Result<void> clear_subtree_owner(Ledger& ledger, std::string_view folder_reference);

// Deletes the folder's entries, its activity and its four per-folder keys, in one
// transaction: either all of it is forgotten or nothing is.
[[nodiscard]] Result<void> forget_folder_rows(Ledger& ledger, std::string_view folder_reference);

}  // namespace tessaran::sync
