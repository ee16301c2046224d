#pragma once

// Joining outside paths to a folder, and renaming without replacing.
//
// Relative paths that come from the ledger, a server or a page are joined to
// their folder only through join_inside, which refuses anything that could lead
// out of it:
//
//   auto file = join_inside(link_folder, entry.local_rel_path);
//   if (!file) return fail(file.error());

#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/fs/file_system.h"
#include "base/result.h"

namespace tessaran {

// True when `relative` is a non-empty relative path made of plain names only: no
// root, no empty, "." or ".." component and no NUL byte.
bool is_plain_relative_path(std::string_view relative);

// `folder` joined with `relative`, once `relative` is plain (above) and none of
// its components that already exist below `folder` is a symbolic link. `folder`
// itself may be a link: it is the user's choice of place.
[[nodiscard]] Result<std::filesystem::path> join_inside(const std::filesystem::path& folder, std::string_view relative,
                                                        fs::FileSystem& files = fs::real_file_system());

// Renames `from` to `to` unless something already exists at `to` (EEXIST then).
// Uses renameat2(RENAME_NOREPLACE); where the file system refuses that flag, it
// checks with lstat that `to` is free and renames, which leaves only a short
// window in which a new file at `to` could be replaced.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                                  fs::FileSystem& files = fs::real_file_system());

// Test hook: behave as if the file system refused RENAME_NOREPLACE.
void set_no_replace_unsupported_for_test(bool unsupported);

}  // namespace tessaran
