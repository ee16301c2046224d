#pragma once

// The plain records the transfers share with the engine: a link and its filters,
// where a download's bytes come from, and what one download call ended with.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/local/linked_folder_id.h"

namespace tessaran::sync {

// What a link downloads. The defaults are those of a new link.
struct SyncFilters {
  bool images = true;
  bool video = true;
  bool audio = true;
  bool models = true;
  bool designs = false;
  std::optional<std::uint64_t> max_file_bytes;  // "maxFileBytes"
  std::vector<std::int64_t> status_ids;         // "statusIds"
  std::vector<std::int64_t> tag_ids;            // "tagIds"
  bool restrict_statuses = false;               // "restrictStatuses"
  bool restrict_tags = false;                   // "restrictTags"
  bool liked_only = false;                      // "likedOnly"
  bool exclude_uploads = false;                 // "excludeUploads"

  bool operator==(const SyncFilters&) const = default;
};

// One synced folder: a remote folder mirrored into a local one.
// Fields in the order of the links file's members.
struct SyncLink {
  std::string folder_reference;              // "folderReference"
  std::string folder_name;                   // "folderName"
  std::string project_reference;             // "projectReference"
  std::string project_name;                  // "projectName"
  std::optional<std::string> project_type;   // "projectType"
  std::optional<std::string> owner_user_id;  // "ownerUserId"
  std::string local_path;                    // "localPath"
  std::optional<std::string> volume_root;    // "volumeRoot"
  bool paused = false;                       // "paused"
  std::int64_t created_at = 0;               // "createdAt", Unix seconds
  bool recursive = false;                    // "recursive"
  std::optional<std::uint64_t> max_bytes;    // "maxBytes"; none: no limit
  SyncFilters filters;                       // "filters"
  // "folderIdentity": the folder linked; none until first taken (a links file of an older
  // version), and in a unit.
  std::optional<LinkedFolderId> folder_identity;
  // A unit's: the folder of the link it belongs to, below which its files lie (not in the
  // links file). Empty for a link, whose own folder it is.
  std::string link_folder;

  bool operator==(const SyncLink&) const = default;
};

// The folder below which the unit's files lie: its link's own (see LinkFolder).
inline const std::string& link_folder_of(const SyncLink& unit) {
  return unit.link_folder.empty() ? unit.local_path : unit.link_folder;
}

// Where a download's bytes come from.
struct MediaInfo {
  std::string url;
  std::string extension;  // lower-case, possibly empty

  bool operator==(const MediaInfo&) const = default;
};

// Why a download fetched nothing and has nothing to tell the user.
enum class HoldReason { AlreadyDone, UploadedHere, Evicted, NotReady };

struct Downloaded {
  std::string file_name;
  std::string content_hash;
  std::uint64_t size = 0;
  bool operator==(const Downloaded&) const = default;
};
struct Held {
  HoldReason reason;
  bool operator==(const Held&) const = default;
};
struct Skipped {
  std::string reason;
  bool operator==(const Skipped&) const = default;
};
using DownloadOutcome = std::variant<Downloaded, Held, Skipped>;

// A creation id as the API gives it: an integer that fits 64 bits, or a text of
// one optional sign and decimal digits only. Anything else gives none.
std::optional<std::int64_t> json_value_as_i64(const nlohmann::ordered_json& value);

}  // namespace tessaran::sync
