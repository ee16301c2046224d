#pragma once

// The links file "sync-links.json": the exact writer and the strict reader.
//
//   auto links = read_sync_links_text(text);       // links read one by one
//   auto written = write_sync_links(path, links);  // "Could not save the sync links: ..."

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/file_system.h"
#include "base/guarded.h"
#include "base/result.h"
#include "base/strict_json.h"
#include "sync/transfer/transfer_records.h"

namespace tessaran::sync {

inline constexpr std::string_view kSyncLinksFileName = "sync-links.json";
inline constexpr std::uint32_t kSyncLinksVersion = 1;

// "sync-links.json" in the application-data folder.
std::filesystem::path sync_links_path(const std::filesystem::path& app_data_dir);

// The file's document, in the writer's member order.
nlohmann::ordered_json sync_links_document(const std::vector<SyncLink>& links);
nlohmann::ordered_json sync_link_to_json(const SyncLink& link);
nlohmann::ordered_json sync_filters_to_json(const SyncFilters& filters);

// The exact bytes of the file for `links` (two-space pretty form, no final line break),
// or "Could not serialize the sync links: ..." for a text that is not UTF-8.
[[nodiscard]] Result<std::string> serialize_sync_links(const std::vector<SyncLink>& links);

// Writes the whole list through "sync-links.json.tmp" and a rename. The caller holds the
// engine's links lock for the call so that writes never overlap.
[[nodiscard]] Result<void> write_sync_links(const std::filesystem::path& file, const std::vector<SyncLink>& links,
                                            fs::FileSystem& files = fs::real_file_system());

// What reading the file's text gave.
struct SyncLinksRead {
  bool unreadable = false;    // the file as a whole could not be read: no links
  std::string error;          // why, when unreadable
  std::uint32_t version = 0;  // 0 when absent
  std::vector<SyncLink> links;
  // One text per link that was skipped ("link 2: missing field `paused`").
  std::vector<std::string> skipped;
};

// Reads the links file's text by the strict rules: duplicate keys, strict integers,
// positional arrays, each link on its own; a link whose `localPath` is not absolute or
// names its folder through "." or ".." is skipped.
SyncLinksRead read_sync_links_text(std::string_view text);

// One filters value over a reader (of a command's text, where a key given twice is seen).
[[nodiscard]] Result<SyncFilters> deserialize_sync_filters(strict_json::Reader& reader);

// What loading the file at start gave; `clean` when it was missing or read whole.
struct LoadedSyncLinks {
  std::vector<SyncLink> links;
  bool clean = true;
};
// Never fails: a missing file is no links; a file whose contents or some of whose links
// cannot be read is kept beside it as "sync-links.unreadable-{secs}.json" before a save
// can overwrite it. `clean` is false also for a read error or a newer version.
LoadedSyncLinks load_sync_links(const std::filesystem::path& file, fs::FileSystem& files = fs::real_file_system());

// The planner's units per recursive link, keyed by the link's folder reference.
using UnitTable = Guarded<std::map<std::string, std::vector<SyncLink>>>;

// The link's units: the planner's stored list for a recursive link, else the link itself.
std::vector<SyncLink> expand_link_units(const UnitTable& table, const SyncLink& link);

}  // namespace tessaran::sync
