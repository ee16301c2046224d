/*
 * Turns one snapshot of the Sync links into what pages are told: the references of watched
 * folders, and a state entry per folder that `sync_state_json` writes as text. Both gatherers give
 * an empty result for a disabled snapshot and treat mirrored folders through the link that owns
 * them. Results are ordered by reference, not by link order, so unchanged content gives unchanged
 * text, which the pushing code compares to skip repeats.
 */
#include "bridge/page_sync.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

namespace tessaran::bridge {

std::string_view page_sync_state_word(PageLinkHealth health) {
  switch (health) {
    case PageLinkHealth::Starting:
    case PageLinkHealth::Idle:
      return "idle";
    case PageLinkHealth::Syncing:
      return "syncing";
    case PageLinkHealth::Paused:
      return "paused";
    case PageLinkHealth::Error:
    case PageLinkHealth::Issue:
      return "error";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn of a new one left out.
  return "error";
}

std::vector<std::string> gather_page_sync_links(const PageSyncSnapshot& snapshot,
                                                const std::function<bool(const std::string&)>& is_directory) {
  std::vector<std::string> out;
  if (!snapshot.enabled) return out;
  // A set, so links sharing a reference give one entry; one of them being unpaused and present is
  // enough.
  std::set<std::string> watched;
  for (const auto& link : snapshot.links) {
    if (!link.paused && is_directory(link.local_path)) watched.insert(link.folder_reference);
  }
  out.assign(watched.begin(), watched.end());
  // Mirrored folders follow their owner and are not looked up on disk themselves: a paused or
  // absent owner drops them all.
  for (const auto& [mirrored, owner] : snapshot.subtree_owners) {
    if (watched.count(owner)) out.push_back(mirrored);
  }
  return out;
}

PageSyncState gather_page_sync_folders(const PageSyncSnapshot& snapshot) {
  PageSyncState state;
  if (!snapshot.enabled) return state;
  state.enabled = true;
  std::map<std::string, const PageSyncLink*> links;
  std::set<std::string> present;
  for (const auto& link : snapshot.links) {
    // `emplace` keeps the first link of a reference, the same one that `present` lets into the
    // list. The pointers stay valid because the snapshot is not changed here.
    links.emplace(link.folder_reference, &link);
    if (!present.insert(link.folder_reference).second) continue;
    state.folders.push_back({link.folder_reference, link.folder_reference,
                             std::string(page_sync_state_word(link.health)), link.local_path, link.pending});
  }
  for (const auto& [mirrored, owner_reference] : snapshot.subtree_owners) {
    // A folder with a link of its own keeps that link's state and path instead of its owner's.
    if (present.count(mirrored)) continue;
    auto owner = links.find(owner_reference);
    if (owner == links.end()) continue;
    const PageSyncLink& link = *owner->second;
    // The owner's folder stands in until a recursive link knows the unit's own path.
    std::string path = link.local_path;
    if (link.recursive) {
      if (auto unit = link.unit_paths.find(mirrored); unit != link.unit_paths.end()) path = unit->second;
    }
    present.insert(mirrored);
    state.folders.push_back({mirrored, link.folder_reference, std::string(page_sync_state_word(link.health)),
                             std::move(path), link.pending});
  }
  // `present` has kept references unique, so this order is complete.
  std::stable_sort(state.folders.begin(), state.folders.end(), [](const PageSyncFolder& a, const PageSyncFolder& b) {
    return a.folder_reference < b.folder_reference;
  });
  return state;
}

std::string sync_state_json(const PageSyncState& state) {
  nlohmann::ordered_json folders = nlohmann::ordered_json::array();
  for (const auto& folder : state.folders) {
    nlohmann::ordered_json entry;
    entry["folderReference"] = folder.folder_reference;
    entry["rootReference"] = folder.root_reference;
    entry["state"] = folder.state;
    entry["localPath"] = folder.local_path;
    entry["pending"] = folder.pending;
    folders.push_back(std::move(entry));
  }
  nlohmann::ordered_json out;
  out["version"] = 1;
  out["enabled"] = state.enabled;
  out["folders"] = std::move(folders);
  // Local paths that are not UTF-8 are written with replacement characters.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tessaran::bridge
