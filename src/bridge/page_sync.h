#pragma once

// What product pages learn of Sync: the watched folder references and the Sync state,
// gathered from plain snapshots of the engine's links, subtree owners and units (the
// engine copies them under its locks; nothing here locks or touches the disk).
//
//   auto state = gather_page_sync_folders(snapshot);
//   webview.eval(fill_template(kSyncStatePush, {{"__STATE_JSON__", sync_state_json(state)}}));

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tessaran::bridge {

enum class PageLinkHealth { Starting, Idle, Syncing, Paused, Error, Issue };

struct PageSyncLink {
  std::string folder_reference;
  std::string local_path;
  PageLinkHealth health = PageLinkHealth::Idle;
  std::int64_t pending = 0;
  bool paused = false;
  bool recursive = false;
  // Mirrored folder reference -> its local folder, for recursive links.
  std::map<std::string, std::string> unit_paths;
};

struct PageSyncSnapshot {
  bool enabled = false;
  std::vector<PageSyncLink> links;
  // Mirrored folder reference -> the reference of the link that owns it.
  std::map<std::string, std::string> subtree_owners;
};

struct PageSyncFolder {
  std::string folder_reference;
  std::string root_reference;
  std::string state;
  std::string local_path;
  std::int64_t pending = 0;
};

struct PageSyncState {
  bool enabled = false;
  std::vector<PageSyncFolder> folders;
};

// "idle", "syncing", "paused" or "error".
std::string_view page_sync_state_word(PageLinkHealth health);

// Links that are not paused and whose folder exists (`is_directory` decides), then the
// mirrored folders they own.
std::vector<std::string> gather_page_sync_links(const PageSyncSnapshot& snapshot,
                                                const std::function<bool(const std::string&)>& is_directory);
PageSyncState gather_page_sync_folders(const PageSyncSnapshot& snapshot);
// {"version":1,"enabled":…,"folders":[{"folderReference",…}]}
std::string sync_state_json(const PageSyncState& state);

}  // namespace tessaran::bridge
