#pragma once

// File names that come from outside (a server's Content-Disposition or URL, a page's export
// or copy-video name) and the Content-Disposition header they may come in.
//
//   auto name = file_names::content_disposition_parameter(header, "filename");
//   std::string clean = file_names::clean_outside_file_name(*name);  // may be empty

#include <optional>
#include <string>
#include <string_view>

namespace tessaran::file_names {

// What such a name may not hold: C0 and C1 controls and DEL, the bidirectional controls
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069: "clip\u202e4pm.exe.mp4" shows as
// an .exe) and the separators "/" and "\".
bool forbidden_in_file_name(char32_t c);

// The one cleaning rule: invalid UTF-8 replaced, each forbidden character made "_", leading
// white space and dots removed (".bash_profile" would be a hidden login script). May be empty.
std::string clean_outside_file_name(std::string_view name);

// The value of the parameter `name` (ASCII case-insensitive) of a Content-Disposition header
// (`type; name=value; name="quoted \"value\""`): parameters are split at semicolons outside
// quoted strings, so `xfilename=` or a `filename=` inside another value is not it. The first
// such parameter wins; a quoted value is unescaped; none when absent.
std::optional<std::string> content_disposition_parameter(std::string_view header, std::string_view name);

}  // namespace tessaran::file_names
