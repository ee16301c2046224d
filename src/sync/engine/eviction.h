#pragma once

// Keeping a link's folder under its size limit: the oldest downloaded files go first,
// the newest is never deleted, and a file the user changed since it was downloaded
// is never deleted.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/fs/file_system.h"
#include "base/result.h"
#include "sync/engine/links_file.h"
#include "sync/ledger/ledger.h"

namespace tessaran::sync {

inline constexpr std::string_view kEvictionLogTarget = "tessaran_desktop_lib::sync::eviction";
inline constexpr std::uint64_t kFreeSpaceFloorBytes = 1'000'000'000;
inline constexpr std::string_view kEvictionDetail = "Deleted to keep this folder under its size limit";

// "Not enough free disk space. Sync stops downloading with less than 1 GB left, ..."
std::string free_space_floor_message();

// What eviction needs from the engine's other parts.
struct EvictionServices {
  // Offers the folder's evicted entries again (the link has no limit any more).
  std::function<Result<void>(const std::string& folder_reference)> reoffer_evicted_entries;
  // Tells the pages about new activity rows.
  std::function<void()> emit_sync_activity;
};

struct EvictionReport {
  std::size_t evicted = 0;
  std::uint64_t freed = 0;
  bool reoffered = false;
  // Why files over the limit were kept that would have gone (a sub-folder replaced by a
  // link, the link's folder not the one linked): for the link to show.
  std::optional<std::string> held_back;
};

// Runs on the caller's thread. A `maxBytes` of 0 counts as no limit, as it does for
// downloads.
EvictionReport enforce_folder_size_limit(Ledger& ledger, const SyncLink& link, const UnitTable& units,
                                         const EvictionServices& services,
                                         fs::FileSystem& files = fs::real_file_system());

}  // namespace tessaran::sync
