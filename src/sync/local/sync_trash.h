#pragma once

// The sync trash: files that left the remote folder are kept for 30 days in
// "<folder>/.tessaran-trash/YYYY-MM-DD/…"; and the sweep of stale ".part" files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/fs/file_system.h"
#include "base/result.h"

namespace tessaran::sync {

inline constexpr std::string_view kSyncTrashFolderName = ".tessaran-trash";
inline constexpr std::int64_t kTrashRetentionSecs = 30 * 86'400;
inline constexpr std::int64_t kPartialAgeSecs = 86'400;

// The number of files deleted, or the first failure.
using TrashPurgeResult = Result<std::uint32_t>;

// "YYYY-MM-DD" of a day count since 1970-01-01 (negative counts allowed).
std::string format_civil_date(std::int64_t days);

// Today's day folder of the trash inside `folder` (not created here).
std::filesystem::path trash_day_folder(const std::filesystem::path& folder);

// The n-th collision name of a trashed file: "stem (n).ext", or "stem (n)"
// without an extension. Only the final name is split, so folder parts stay.
std::string trash_collision_name(std::string_view local_rel_path, int n);

// Deletes day folders dated before today less 30 days, and anything else in the
// trash whose write time is older than 30 days. A trash that is not a real
// folder (a file, or a link to somewhere else) counts 0 and is left alone. All of it goes
// below a handle of `link_folder` (the link's folder `folder` lies in; `folder` itself when
// empty), never through a link.
TrashPurgeResult empty_sync_trash(const std::filesystem::path& folder, fs::FileSystem& files = fs::real_file_system(),
                                  const std::filesystem::path& link_folder = {});

// The downloader's partial file of `name`: "<name>.<identifier>.part".
std::string partial_file_name(std::string_view name, std::string_view identifier);
// The identifier field of a name of that form (a non-empty name, a dot, the
// identifier, ".part"); none for any other name.
std::optional<std::string_view> partial_name_identifier(std::string_view file_name);

// Deletes partial files (the form above) directly in `folder` that are over a
// day old and whose identifier field is one of the known creation identifiers; below a
// handle of `link_folder` as above.
TrashPurgeResult sweep_abandoned_partials(const std::filesystem::path& folder,
                                          const std::unordered_set<std::string>& identifiers,
                                          fs::FileSystem& files = fs::real_file_system(),
                                          const std::filesystem::path& link_folder = {});

}  // namespace tessaran::sync
