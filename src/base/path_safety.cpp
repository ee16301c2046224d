/*
 * Judges a relative path as text first and against the disk second. join_inside asks
 * is_plain_relative_path before it touches the file system, then rebuilds the path one component
 * at a time and looks at each with lstat. Renaming is passed on to the fs layer, with its result
 * reduced to an error code.
 */
#include "base/path_safety.h"

#include <fmt/format.h>

namespace tessaran {

bool is_plain_relative_path(std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  // For "a/" the slash moves start to 2, the string's length, where substr still gives an empty
  // part, so a trailing slash is refused like "a//b".
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view part =
        relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<std::filesystem::path> join_inside(const std::filesystem::path& folder, std::string_view relative,
                                          fs::FileSystem& files) {
  if (!is_plain_relative_path(relative)) {
    return fail(fmt::format("\"{}\" is not a path inside \"{}\"", relative, folder.string()));
  }
  std::filesystem::path joined = folder;
  std::size_t start = 0;
  bool checking = true;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    // For "a/b" lstat sees folder/a and then folder/a/b, so a link in the middle is found as well
    // as one at the end.
    joined /=
        std::string(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (checking) {
      auto info = files.lstat(joined);
      if (!info) {
        // Nothing below a missing component exists yet, so there is no link to follow.
        checking = false;
      } else if (info->type == fs::FileType::Link) {
        return fail(fmt::format("\"{}\" leads through the symbolic link \"{}\"", relative, joined.string()));
      }
    }
    if (slash == std::string_view::npos) return joined;
    start = slash + 1;
  }
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                                  fs::FileSystem& files) {
  auto renamed = files.rename_no_replace(from, to);
  return renamed ? std::error_code() : renamed.error();
}

void set_no_replace_unsupported_for_test(bool unsupported) { fs::set_no_replace_unsupported_for_test(unsupported); }

}  // namespace tessaran
