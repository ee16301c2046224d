#pragma once

// Which local folder a link may take: no two links share a folder, and no link's folder
// lies inside another's or contains it. Also names the cloud-storage clients a folder
// lies inside, and finds the links whose folder is gone and that a new folder replaces.
//
//   auto checked = validate_link_path(links, "/home/me/Sync/Photos", std::nullopt);
//   if (!checked) return fail(checked.error());           // refusal for the user
//   for (const auto& warning : *checked) log::warn(target, "sync: {}", warning);

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sync/transfer/transfer_records.h"

namespace tessaran::sync {

// Same number of components, each of the same byte length and equal ignoring ASCII case.
bool path_components_equal(const std::vector<std::string>& a, const std::vector<std::string>& b);
// `a` names a folder strictly above `b`, compared as path_components_equal does.
bool path_components_lt(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The warnings for `path` (none is a list that may be empty), or the refusal text.
// The link whose folder reference is `leave_out` is not looked at.
[[nodiscard]] Result<std::vector<std::string>> validate_link_path(const std::vector<SyncLink>& links,
                                                                  std::string_view path,
                                                                  const std::optional<std::string>& leave_out);

// True when `link` is gone (its folder, following symbolic links, is not an existing
// directory) and its folder equals `components`, lies inside it or contains it, compared
// as path_components_equal does. The link whose reference is `leave_out` is never gone.
bool link_overlaps_path(const std::optional<std::string>& leave_out, const std::vector<std::string>& components,
                        const SyncLink& link);

// The folder references of the gone links that overlap `path`, in list order.
std::vector<std::string> record_link_paths(const std::vector<SyncLink>& links, std::string_view path,
                                           const std::optional<std::string>& leave_out);

bool refs_contain_link(const std::vector<std::string>& refs, const SyncLink& link);

}  // namespace tessaran::sync
