#pragma once

// Where a finished download goes: the private staging folder, a free name in the
// target folder, the move (or the copy across volumes) that never leaves a half
// file at the destination, and the mark that the file came from the internet.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/fs/file_system.h"
#include "base/result.h"

namespace tessaran::downloads {

inline constexpr std::string_view kStagingFolderName = "tessaran-download-staging";
inline constexpr std::string_view kDownloadsTarget = "tessaran_desktop_lib::downloads";

// One 0700 folder of ours under the user's cache (a link, another owner's folder or
// a file there is refused); when it cannot be had, a private folder made in the temp
// directory (mkdtemp, kept for the process), never the shared temp directory itself.
Result<std::filesystem::path> download_staging_folder(std::string_view identifier);

// Something is at `path` (lstat: a dangling link counts).
bool is_taken(const std::filesystem::path& path, fs::FileSystem& files = fs::real_file_system());

// `folder`/`name` when free, else "stem (n).ext" for n = 1..999, else a name with a
// random suffix (a few tries, then an error). `name` is always one component; a long
// one is cut in its stem, so the number and the extension stay.
Result<std::filesystem::path> free_download_path(const std::filesystem::path& folder, std::string_view name,
                                                 fs::FileSystem& files = fs::real_file_system());
// The same, also passing over the paths `reserved` says are spoken for.
Result<std::filesystem::path> free_download_path(const std::filesystem::path& folder, std::string_view name,
                                                 const std::function<bool(const std::filesystem::path&)>& reserved,
                                                 fs::FileSystem& files = fs::real_file_system());

// NoReplace: a file already at the target is never replaced; the next free name is
// taken instead. Replace: only for a place the user picked in the save dialog.
enum class Placement { NoReplace, Replace };

// Renames `source` onto `target`; gives the path the file now has.
Result<std::filesystem::path> install_downloaded_file(const std::filesystem::path& source,
                                                      const std::filesystem::path& target, Placement placement,
                                                      fs::FileSystem& files = fs::real_file_system());
// A free "<name>.part" beside the target.
Result<std::filesystem::path> part_path_beside(const std::filesystem::path& target,
                                               fs::FileSystem& files = fs::real_file_system());
// Copies to a ".part" beside the target (keeping user.* extended attributes), then
// renames that onto the target; the source is removed once the copy is in place.
Result<std::filesystem::path> copy_install_downloaded_file(const std::filesystem::path& source,
                                                           const std::filesystem::path& target, Placement placement,
                                                           fs::FileSystem& files = fs::real_file_system());
// Gives the file the mode a new file of the user gets, marks it, and installs it
// (by rename, else by copy).
Result<std::filesystem::path> place_downloaded_file(const std::filesystem::path& source,
                                                    const std::filesystem::path& target, Placement placement,
                                                    fs::FileSystem& files = fs::real_file_system());

// "https://<product web host>/": the origin written on downloaded files.
std::string product_home_url();
// The extended attributes user.xdg.origin.url and user.xdg.referrer.url, both the
// product's home URL (never the download's own URL).
Result<void> write_zone_identifier(const std::filesystem::path& path);
// write_zone_identifier; a failure is a warning only.
void mark_downloaded_file(const std::filesystem::path& path);

// 0666 without the process's umask bits.
mode_t new_file_mode();

}  // namespace tessaran::downloads
