#pragma once

// The units of a recursive link: one per remote subfolder, found by a breadth-first
// walk within fixed limits and kept stable from one plan to the next.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "product_api/product_api.h"
#include "sync/engine/engine.h"

namespace tessaran::sync {

inline constexpr std::string_view kUnitsLogTarget = "tessaran_desktop_lib::sync::units";
inline constexpr int kMaxUnitDepth = 12;
inline constexpr std::size_t kMaxUnitFolders = 500;

// The link's units, its own first. Never fails: a failed walk answers the last plan.
std::vector<SyncLink> plan_sync_units(SyncEngine& engine, const product_api::ApiContext& api, const SyncLink& link);

// True once a recursive link's folders were planned; always for a link that mirrors none.
bool units_planned(SyncEngine& engine, const SyncLink& link);

// The link's rescan generation; 0 when absent or not a plain decimal number.
[[nodiscard]] Result<std::uint64_t> read_rescan_generation(Ledger& ledger, std::string_view folder_reference);

}  // namespace tessaran::sync
