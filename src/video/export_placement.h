#pragma once

// Placing a finished export into the download folder, and the file names its source URL
// or answer suggests. File work goes through fs::FileSystem so tests can make any call
// fail (EXDEV, ENOSPC).
//
//   auto target = unique_path_in_folder(folder, "Summer trip.mp4");  // "Summer trip (1).mp4" when taken
//   auto placed = move_into_place(output, target, Replace::No);

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/fs/file_system.h"
#include "base/url/url.h"

namespace tessaran::video {

// The folder joined with the name when free; else "stem (n).ext" for the first free
// n from 1 to 999; the plain name again when all are taken.
std::filesystem::path unique_path_in_folder(const std::filesystem::path& folder, std::string_view name,
                                            fs::FileSystem& files = fs::real_file_system());

enum class Replace { Yes, No };

// Renames the source onto the target. With Replace::Yes an existing target is moved
// aside first ("<name>.bak", made unique) and removed after, or moved back when the
// rename fails. With Replace::No an existing target fails with EEXIST.
fs::Outcome<void> move_into_place(const std::filesystem::path& source, const std::filesystem::path& target,
                                  Replace replace, fs::FileSystem& files = fs::real_file_system());

// Copies the source to a staging file next to the target, moves that onto the target
// and removes the source. The staging file is removed on failure; the error keeps the
// system's kind (ENOSPC).
fs::Outcome<void> copy_into_place(const std::filesystem::path& source, const std::filesystem::path& target,
                                  Replace replace, fs::FileSystem& files = fs::real_file_system());

// A text made safe as one file name: characters a file name cannot hold become "_",
// surrounding blanks and dots go; empty when nothing is left.
std::string sanitize_file_name(std::string_view text);

// The file name a URL suggests: "filename", else the name inside
// "response-content-disposition", else "download" when it names a file with an
// extension, else the last path segment (decoded); cleaned.
std::optional<std::string> file_name_from_url(const Url& url);

// The filename= value of a Content-Disposition header, trimmed and unquoted; none for
// a missing header, a value with characters beyond visible ASCII and tab, or no name.
std::optional<std::string> content_disposition_file_name(const std::optional<std::string>& header);

}  // namespace tessaran::video
