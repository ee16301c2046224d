#pragma once

// One pass of the sync engine over its links: at most one light check and one full
// check under the pick clocks, the links whose folder disappeared reported, then the
// rename check (every 300 s) and the folder maintenance (once a day).

#include <optional>
#include <string>
#include <vector>

#include "sync/engine/engine.h"

namespace tessaran::sync {

inline constexpr std::string_view kMissingFolderText =
    "The local folder \"{}\" no longer exists. Reconnect it or remove this link.";

struct CyclePlan {
  std::optional<SyncLink> light_pick;
  std::optional<SyncLink> check_pick;
  std::vector<SyncLink> missing_links;
  std::vector<std::string> taken_wakes;
  std::vector<std::size_t> clocks_to_stamp;
};

// The choices of one pass (and their marks: wakes taken, the full-check pick and the
// pick clocks stamped). Folders are recreated with no engine lock held.
CyclePlan plan_sync_cycle(SyncEngine& engine);

// The whole pass; blocks its thread (never run it on a runtime worker).
void run_sync_cycle(SyncEngine& engine);

void light_check_link(SyncEngine& engine, const SyncLink& link);
void full_check_link(SyncEngine& engine, const SyncLink& link);

// Once per day of monotonic time: abandoned partial downloads and old trash go.
void run_folder_maintenance(SyncEngine& engine);

}  // namespace tessaran::sync
