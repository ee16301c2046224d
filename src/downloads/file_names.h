#pragma once

// The file name of a download: from the URL's query (filename, the
// response-content-disposition's filename=, download), a suggestion, the URL's last
// path segment, else "download"; and the guard that makes any name one component.

#include <optional>
#include <string>
#include <string_view>

#include "base/url/url.h"

namespace tessaran::downloads {

inline constexpr std::size_t kMaxFileNameBytes = 255;

// Never empty; always one file-name component.
std::string download_file_name(const Url& url, std::string_view suggestion);
std::optional<std::string> file_name_from_url_query(const Url& url);
std::optional<std::string> clean_download_file_name(std::string_view text);
// The extension after the last dot (not a leading one): 1 to 8 ASCII letters and
// digits with at least one letter.
std::optional<std::string_view> usable_file_extension(std::string_view name);

// One file-name component: "", "." and ".." become "download", "/" and NUL become
// "_", and the name is cut to 255 UTF-8 bytes keeping its extension.
std::string one_component_name(std::string_view name);

}  // namespace tessaran::downloads
