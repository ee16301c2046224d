/*
 * Derives the file name of a download and forces it into one path component. download_file_name
 * tries the URL's query first, then the suggestion, then the last non-empty path segment, and
 * falls back to "download" when none gives a name. Names from the query pass through
 * clean_download_file_name, and whichever source wins leaves through one_component_name, which
 * also limits the length. The functions share no state.
 */
#include "downloads/file_names.h"

#include <filesystem>

#include "base/file_names.h"
#include "base/utf8.h"
#include "downloads/transfer.h"

namespace tessaran::downloads {
namespace {

bool is_quote(char c) { return c == '"' || c == '\''; }

// Searches from the end past empty segments, so a path ending in "/clip.mp4/" still gives
// "clip.mp4".
std::optional<std::string> last_segment(const Url& url) {
  const auto& segments = url.path_segments();
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    if (!it->empty()) return *it;
  }
  return std::nullopt;
}

}  // namespace

// "clip.mp4" gives "mp4" and "a.tar.gz" gives "gz", while ".png" and "v1.2" give none: the first
// has just a leading dot, the second no letter. The result is a view into `name`, which must
// outlive it.
std::optional<std::string_view> usable_file_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  auto extension = name.substr(dot + 1);
  if (extension.empty() || extension.size() > 8) return std::nullopt;
  bool letter = false;
  for (unsigned char c : extension) {
    if (std::isalpha(c) != 0) {
      letter = true;
    } else if (std::isdigit(c) == 0) {
      return std::nullopt;
    }
  }
  if (!letter) return std::nullopt;
  return extension;
}

std::optional<std::string> clean_download_file_name(std::string_view text) {
  auto trimmed = utf8::trim_white_space(text);
  while (!trimmed.empty() && is_quote(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && is_quote(trimmed.back())) trimmed.remove_suffix(1);
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return std::nullopt;
  // Characters replaced first, so a stem of controls ("\x01\x02.png") is judged as the
  // underscores it becomes.
  std::string replaced;
  const std::string valid = utf8::to_valid_lossy(trimmed);
  for (std::size_t pos = 0; pos < valid.size();) {
    const char32_t c = utf8::next_scalar(valid, pos).value_or(U'_');
    if (c == U':' || file_names::forbidden_in_file_name(c)) {
      replaced += '_';
    } else {
      utf8::append_scalar(replaced, c);
    }
  }
  // A name that is only an extension (".png", "___.png") names nothing.
  const auto dot = replaced.rfind('.');
  // Without a dot, rfind returns npos and the stem is the whole text, so "___" is refused just
  // like "___.png".
  const std::string_view stem = std::string_view(replaced).substr(0, dot);
  if (stem.find_first_not_of(" ._") == std::string_view::npos) return std::nullopt;
  // Leading dots go too: a page must not leave a hidden file in the download folder.
  std::string out = file_names::clean_outside_file_name(replaced);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> file_name_from_url_query(const Url& url) {
  // The first value of each key wins. The keys are then tried by presence, not by result: a
  // filename that cleans to nothing does not fall through to the next key.
  std::optional<std::string> filename, disposition, download;
  for (const auto& [key, value] : url.query_pairs()) {
    if (key == "filename" && !filename) filename = value;
    if (key == "response-content-disposition" && !disposition) disposition = value;
    if (key == "download" && !download) download = value;
  }
  std::optional<std::string> candidate;
  if (filename) {
    candidate = clean_download_file_name(*filename);
  } else if (disposition) {
    if (auto value = content_disposition_filename_value(*disposition)) candidate = clean_download_file_name(*value);
  } else if (download) {
    candidate = clean_download_file_name(*download);
    // `download` may be a mere flag, as in download=1, so its value counts as a name only with a
    // usable extension.
    if (candidate && !usable_file_extension(*candidate)) return std::nullopt;
  }
  if (!candidate) return std::nullopt;
  auto segment = last_segment(url);
  if (usable_file_extension(*candidate) || !segment) return candidate;
  // Borrows the path's extension for a query name without one: filename=clip on a path ending in
  // "/x.mp4" gives "clip.mp4".
  if (auto extension = usable_file_extension(*segment)) return *candidate + "." + std::string(*extension);
  return candidate;
}

std::string download_file_name(const Url& url, std::string_view suggestion) {
  if (auto named = file_name_from_url_query(url)) {
    if (auto clean = file_names::clean_outside_file_name(*named); !clean.empty()) return one_component_name(clean);
  }
  std::string name;
  if (!suggestion.empty()) {
    std::string text(suggestion);
    for (char& c : text) {
      // With backslashes turned into slashes, filename() drops the folders of either path style:
      // "C:\tmp\a.mp4" becomes "a.mp4".
      if (c == '\\') c = '/';
    }
    const std::filesystem::path path(text);
    auto last = path.filename().string();
    if (last != ".." && last != ".") name = utf8::to_valid_lossy(last);
  }
  if (name.empty()) {
    if (auto segment = last_segment(url)) name = *segment;
  }
  name = file_names::clean_outside_file_name(name);
  if (name.empty()) name = "download";
  // Suggestions and path segments have not been through clean_download_file_name, which replaces
  // colons in query names.
  for (char& c : name) {
    if (c == ':') c = '_';
  }
  return one_component_name(name);
}

std::string one_component_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (out.empty() || out == "." || out == "..") return "download";
  if (out.size() <= kMaxFileNameBytes) return out;
  std::string extension;
  // The dot and what follows it, when the extension is usable.
  if (usable_file_extension(out)) extension = out.substr(out.rfind('.'));
  // A usable extension takes at most 9 bytes with its dot, so this cannot go below zero and leaves
  // at least 246 bytes for the stem. With ".mp4" the stem gets 251.
  const auto stem_bytes = kMaxFileNameBytes - extension.size();
  std::string stem(utf8::truncate_to_bytes(std::string_view(out).substr(0, out.size() - extension.size()), stem_bytes));
  return stem + extension;
}

}  // namespace tessaran::downloads
