/*
 * Decides whether a folder may become a link's by comparing paths component by component, never as
 * raw text. validate_link_path splits the wanted path and each link's path with components_of,
 * refuses on the first equal, inner or outer folder, and only then gathers the cloud warnings.
 * record_link_paths applies the same comparisons, through link_overlaps_path, to links whose
 * folder is no longer a directory. The result is a list of folder references, which
 * refs_contain_link tests links against.
 */
#include "sync/engine/link_path_validation.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.h"
#include "sync/local/local_paths.h"

namespace tessaran::sync {

namespace {

// Splitting keeps "/data/Photos2" from counting as inside "/data/Photos", which a plain text
// prefix test would do.
std::vector<std::string> components_of(std::string_view path) {
  std::vector<std::string> out;
  for (std::string& part : normalized_path_components(std::filesystem::path(std::string(path)))) {
    out.push_back(utf8::to_valid_lossy(part));
  }
  return out;
}

// Lower case (ASCII is enough: no needle holds a letter whose lower form needs more)
// and the same without any Unicode white space.
struct Folded {
  std::string lower;
  std::string compact;
};

// "One Drive" gives lower "one drive" and compact "onedrive", so a rule that searches the compact
// form finds the name with or without spaces.
Folded fold(std::string_view component) {
  const std::string valid = utf8::to_valid_lossy(component);
  Folded out{utf8::to_ascii_lowercase(valid), {}};
  std::size_t pos = 0;
  const std::string_view lower = out.lower;
  while (auto scalar = utf8::next_scalar(lower, pos)) {
    if (!utf8::is_white_space(*scalar)) utf8::append_scalar(out.compact, *scalar);
  }
  return out;
}

std::optional<std::string_view> provider_of(const Folded& name, std::size_t rule) {
  switch (rule) {
    case 0:
      if (name.compact.find("dropbox") != std::string::npos) return "Dropbox";
      break;
    case 1:
      if (name.lower == "mobile documents" || name.compact == "com~apple~clouddocs") return "iCloud Drive";
      break;
    case 2:
      if (name.compact.find("onedrive") != std::string::npos) return "OneDrive";
      break;
    default:
      if (name.compact.find("googledrive") != std::string::npos || name.lower == "google drive") {
        return "Google Drive";
      }
      break;
  }
  return std::nullopt;
}

// Each component is tried against the four rules, and a provider is listed once, in the order
// first met. "/home/me/Dropbox/One Drive/Dropbox" gives two warnings, Dropbox and then OneDrive.
// Empty components, as from a leading or doubled slash, are passed over.
std::vector<std::string> cloud_warnings(std::string_view path) {
  std::vector<std::string_view> found;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!component.empty()) {
      const Folded name = fold(component);
      for (std::size_t rule = 0; rule < 4; ++rule) {
        auto provider = provider_of(name, rule);
        if (provider && std::find(found.begin(), found.end(), *provider) == found.end()) found.push_back(*provider);
      }
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::vector<std::string> out;
  for (std::string_view provider : found) {
    out.push_back(fmt::format(
        "This folder is inside {}. Cloud placeholder files and offloading can interfere with local sync.", provider));
  }
  return out;
}

}  // namespace

// "Photos" and "photos" are equal, but "Été" and "été" are not, since only ASCII letters are
// folded.
bool path_components_equal(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size() || !utf8::equals_ignore_ascii_case(a[i], b[i])) return false;
  }
  return true;
}

// True when `a` is a proper prefix of `b`: {home, me} comes before {home, me, Sync}. Equal lists
// give false, so callers test equality separately.
bool path_components_lt(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() >= b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size() || !utf8::equals_ignore_ascii_case(a[i], b[i])) return false;
  }
  return true;
}

Result<std::vector<std::string>> validate_link_path(const std::vector<SyncLink>& links, std::string_view path,
                                                    const std::optional<std::string>& leave_out) {
  const std::vector<std::string> wanted = components_of(path);
  for (const SyncLink& link : links) {
    if (leave_out && *leave_out == link.folder_reference) continue;
    const std::vector<std::string> used = components_of(link.local_path);
    if (path_components_equal(wanted, used)) {
      return fail(fmt::format("\"{}\" is already used by the \"{}\" link.", path, link.folder_name));
    }
    // With a link at /home/me/Sync, the wanted /home/me/Sync/Photos is refused here; with the two
    // paths exchanged, the next test refuses it.
    if (path_components_lt(used, wanted)) {
      return fail(fmt::format(
          "\"{}\" is inside the folder already used by the \"{}\" link (\"{}\"). Nested sync links are not supported.",
          path, link.folder_name, link.local_path));
    }
    if (path_components_lt(wanted, used)) {
      return fail(fmt::format(
          "\"{}\" contains the folder already used by the \"{}\" link (\"{}\"). Nested sync links are not supported.",
          path, link.folder_name, link.local_path));
    }
  }
  return cloud_warnings(path);
}

bool link_overlaps_path(const std::optional<std::string>& leave_out, const std::vector<std::string>& components,
                        const SyncLink& link) {
  if (leave_out && *leave_out == link.folder_reference) return false;
  // Follows symbolic links: a link whose folder is reached through one still exists and is never gone.
  std::error_code error;
  // The overload with an error code does not throw; a lookup that fails gives false, as a missing
  // folder does.
  if (std::filesystem::is_directory(link.local_path, error)) return false;
  const std::vector<std::string> used = components_of(link.local_path);
  return path_components_equal(components, used) || path_components_lt(components, used) ||
         path_components_lt(used, components);
}

std::vector<std::string> record_link_paths(const std::vector<SyncLink>& links, std::string_view path,
                                           const std::optional<std::string>& leave_out) {
  const std::vector<std::string> components = components_of(path);
  std::vector<std::string> out;
  for (const SyncLink& link : links) {
    if (link_overlaps_path(leave_out, components, link)) out.push_back(link.folder_reference);
  }
  return out;
}

bool refs_contain_link(const std::vector<std::string>& refs, const SyncLink& link) {
  // Matches by reference alone, so other fields of the link may have changed since the list was
  // made.
  return std::find(refs.begin(), refs.end(), link.folder_reference) != refs.end();
}

}  // namespace tessaran::sync
