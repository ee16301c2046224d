#pragma once

// The names an export job gives its files: the source and output in the work folder,
// and the delivered name, taken from the page's label and from what the source URL
// and answer suggest, so an export is named after the video, not after a generic word.

#include <optional>
#include <string>
#include <string_view>

#include "base/url/url.h"
#include "video/export_engine.h"

namespace tessaran::video {

// First 120 characters; forbidden characters become one "_" per run; surrounding
// white space, "." and "_" removed.
std::string clean_file_name_text(std::string_view text);
bool is_generic_media_name(std::string_view text);
// The lower-cased extension of the URL's last segment when it is 1 to 5 ASCII letters
// or digits (empty after a trailing "."), else "bin".
std::string source_file_extension(const Url& url);
std::optional<std::string> disposition_file_stem(const std::optional<std::string>& content_disposition);
std::string export_base_name(const ExportRequest& request, const std::optional<std::string>& hint);
std::string export_file_name(const ExportRequest& request, std::string_view base);

// "stem (999).ext" must fit 255 bytes: the stem is cut at a character boundary.
std::string fit_file_name(std::string_view name);

}  // namespace tessaran::video
