#pragma once

// The scrub work folders under the app's cache folder: "scrub/<uuid>/" holding
// "source.bin" and "frames/<id>/", each private to the user (0700).

#include <filesystem>
#include <string>

#include "base/result.h"

namespace tessaran::video {

// <cache>/scrub
std::filesystem::path scrub_cache_root(const std::filesystem::path& app_cache_dir);
// Removes whatever earlier runs left and makes the root again, private.
[[nodiscard]] Result<void> reset_scrub_cache(const std::filesystem::path& root);
// A fresh private "<root>/<uuid>" folder.
[[nodiscard]] Result<std::filesystem::path> make_scrub_work_dir(const std::filesystem::path& root);
// Creates `dir` and any missing parents below `within`, each private.
[[nodiscard]] Result<void> make_private_dirs(const std::filesystem::path& within, const std::filesystem::path& dir);

}  // namespace tessaran::video
