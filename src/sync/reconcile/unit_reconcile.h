#pragma once

// Unit reconciliation: one pass over the units of a link, listing remote files
// page by page (with at most four downloads in flight) or diffing a snapshot.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "product_api/product_api.h"
#include "sync/reconcile/item_reconcile.h"

namespace tessaran::sync {

inline constexpr std::size_t kMaxDownloadsInFlight = 4;

struct InitialListing {
  std::uint64_t rescan_generation = 0;
};
struct IncrementalListing {
  std::uint64_t rescan_generation = 0;
};
struct SnapshotDiff {
  std::optional<std::vector<product_api::SnapshotEntry>> root_snapshot;
  std::map<std::string, std::string> remote_paths;  // unit folder reference -> path below the link's root
};
using UnitPassMode = std::variant<InitialListing, IncrementalListing, SnapshotDiff>;

struct UnitPassRequest {
  UnitPassMode mode;
  PassContext context;
  SyncLink link;
  std::vector<SyncLink> units;
  bool skip_downloads = false;
  bool emit_after_each_unit = false;
  bool drop_gone_units = false;
};

// Runs the pass to its end; gives whether a unit failed and was handed to the
// link error handling.
asio::awaitable<bool> reconcile_unit(UnitPassRequest request);

// The candidate; else none when the unit had a watermark or listed anything;
// else now as "YYYY-MM-DDTHH:MM:SS.000000Z".
std::optional<std::string> watermark_or_now(const std::optional<std::string>& candidate, bool item_seen,
                                            bool had_watermark);

// Stores the unit's watermark only while the link's rescan generation still is
// `generation`, under one hold of the ledger lock. Gives whether it wrote.
[[nodiscard]] Result<bool> check_rescan_generation(Ledger& ledger, std::string_view unit_reference,
                                                   std::string_view watermark, std::string_view link_reference,
                                                   std::uint64_t generation);

// Whether the listed file must wait for a later pass; updates the candidate.
bool item_download_readiness(std::optional<std::string>& candidate, const product_api::FileItem& item,
                             const SyncFilters& filters, std::int64_t now);

}  // namespace tessaran::sync
