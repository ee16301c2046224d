#pragma once

// Where this program keeps its files, by the XDG base-directory rules. One rule for
// every caller, so the shell, the ledger and the web engine never disagree.
//
//   auto folder = app_dirs::app_data_dir(log::app_identifier());  // ~/.config/<id>

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace tessaran::app_dirs {

// $HOME when it names an absolute folder, else the account's home from the password
// database (as GLib does), else an error.
[[nodiscard]] Result<std::filesystem::path> user_home_dir();

// $<variable> when it names an absolute folder, else <home>/<fallback>.
[[nodiscard]] Result<std::filesystem::path> xdg_dir(const char* variable, std::string_view fallback);

// State files, the ledger and website data: $XDG_CONFIG_HOME/<identifier>.
[[nodiscard]] Result<std::filesystem::path> app_data_dir(std::string_view identifier);

// Downloaded tools and other bulky data: $XDG_DATA_HOME/<identifier>.
[[nodiscard]] Result<std::filesystem::path> app_share_dir(std::string_view identifier);

// Files that may be lost at any time (scrub work folders): $XDG_CACHE_HOME/<identifier>.
[[nodiscard]] Result<std::filesystem::path> app_cache_dir(std::string_view identifier);

// The app's folders hold paths, hashes and sessions: `folder` and every missing parent are
// made 0700, and an existing `folder` of this user that lets the group or others in is
// narrowed to 0700 (a link in its place is left alone and refused).
[[nodiscard]] Result<void> make_private_dir(const std::filesystem::path& folder);

// At start, before anything else makes them: the app-data folder made private, and the share,
// cache and state folders of `identifier` narrowed when they exist.
[[nodiscard]] Result<void> make_app_dirs_private(std::string_view identifier);

}  // namespace tessaran::app_dirs
