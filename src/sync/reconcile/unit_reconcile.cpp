/*
 * Runs one pass over a link's units, either listing remote files page by page and downloading the
 * ready ones, or diffing a remote snapshot. reconcile_unit drives the loop: it checks the size
 * limit and the local folder, hands the unit to listing_unit or snapshot_unit, and turns the
 * outcome into usage, events and link errors. listing_unit feeds a DownloadWindow, whose jobs
 * report back through a channel, and settles a page's downloads before it asks for the next page.
 * The watermark is written last, and only while the link's rescan generation is unchanged.
 */
#include "sync/reconcile/unit_reconcile.h"

#include <ctime>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log/log.h"
#include "base/runtime.h"
#include "product_api/product_api.h"
#include "sync/ledger/ledger_activity.h"
#include "sync/ledger/ledger_entries.h"
#include "sync/ledger/ledger_meta.h"
#include "sync/local/link_folder.h"
#include "sync/reconcile/blocking.h"
#include "sync/reconcile/down_entry_ops.h"
#include "sync/reconcile/sync_state.h"
#include "sync/transfer/downloader.h"
#include "sync/transfer/media_kinds.h"

namespace tessaran::sync {
namespace {

using product_api::sync_fail;
using product_api::SyncError;
using product_api::SyncResult;

constexpr std::uint32_t kProgressEvery = 25;

// No work was done on the unit: reconcile_unit goes on to the next one with no usage update and no
// activity event.
struct UnitSkipped {};
struct UnitCompleted {};
using UnitOutcome = std::variant<UnitSkipped, UnitCompleted, SyncError>;

using DownloadResult = SyncResult<DownloadOutcome>;
using Signal = asio::experimental::concurrent_channel<void(asio::error_code, std::size_t)>;

// One started download. Workers touch only the shared result; the two flags change in mark, on the
// side that reads the channel, so they need no lock.
struct InFlight {
  std::size_t id = 0;
  std::string sqid;
  std::string display;
  std::shared_ptr<std::optional<DownloadResult>> result;
  bool transferring = true;
  bool finished = false;
};

// Files past their transfer that may still be being flushed, placed and recorded, next to
// the four transfers: the disk's work then never holds a connection idle.
constexpr std::size_t kMaxDownloadsFinishing = kMaxDownloadsInFlight * 2;

// The downloads of one listing unit: at most four transfers at once, and those past
// theirs finishing on their own; settled one at a time, the first started among those
// finished first.
class DownloadWindow {
 public:
  // Space for 24 events: two for each of at most 4 + 8 downloads. try_send does not wait, and a
  // finish event it could not queue would be lost, leaving drain waiting for that download
  // forever.
  explicit DownloadWindow(const asio::any_io_executor& executor)
      : signal_(std::make_shared<Signal>(executor, 2 * (kMaxDownloadsInFlight + kMaxDownloadsFinishing))) {}

  std::size_t size() const { return in_flight_.size(); }
  // Whether another download may start: a transfer slot free, and not too many finishing.
  bool has_room() const {
    // Works from the flags as last marked: a transfer that ended keeps its slot until next_event
    // reads its event. With 3 transferring and 8 finishing there is room, as 11 is below 12; with
    // 3 and 9, or with 4 transferring, there is none.
    std::size_t transferring = 0;
    for (const InFlight& download : in_flight_) transferring += download.transferring ? 1 : 0;
    return transferring < kMaxDownloadsInFlight && in_flight_.size() < kMaxDownloadsInFlight + kMaxDownloadsFinishing;
  }

  // Does not test has_room itself: the caller must, or the limits and the channel's capacity no
  // longer hold. The job copies the unit and the item but borrows api, ledger, names and files
  // from the context.
  void start(const PassContext& context, const SyncLink& unit, const product_api::FileItem& item, std::string sqid,
             std::string display, std::uint32_t sequence) {
    InFlight download{
        next_id_++, std::move(sqid), std::move(display), std::make_shared<std::optional<DownloadResult>>(), true,
        false};
    // Events: 2 * id + 1 when the transfer is over, 2 * id when the download is.
    auto job = [api = &context.api, ledger = &context.ledger, names = &context.download.names, files = &context.files,
                unit, item, sequence, signal = signal_, id = download.id]() {
      return download_creation(*api, *ledger, unit, item, *names, sequence, *files,
                               [&signal, id] { signal->try_send(asio::error_code(), 2 * id + 1); });
    };
    // The result is stored before the event is sent, so whoever reads the event finds it filled.
    // The captured pointers keep result and channel alive even if the window goes first.
    const auto done = [result = download.result, signal = signal_, id = download.id](DownloadResult value) {
      *result = std::move(value);
      signal->try_send(asio::error_code(), 2 * id);
    };
    runtime::Runtime* rt = runtime::Runtime::current();
    if (rt == nullptr) {
      done(job());
    } else {
      rt->spawn_blocking(std::move(job)).on_done([done](runtime::JoinResult<DownloadResult> joined) {
        if (joined) return done(std::move(*joined));
        // A task that died still gets a result and a finish event; without them drain and
        // next_finished would wait for it without end.
        done(sync_fail(SyncError::io(fmt::format("the download task ended early: {}", joined.error().message))));
      });
    }
    // Adding the entry after the job was handed off loses no event: an early one stays queued,
    // since mark runs only once next_event reads the channel.
    in_flight_.push_back(std::move(download));
  }

  // Waits out every download still running: each one uses the pass's context, so the
  // pass may not end before them.
  asio::awaitable<void> drain() {
    while (!in_flight_.empty()) (void)co_await next_finished();
  }

  // A finished download to hand over, if one is.
  std::optional<InFlight> take_finished() {
    for (auto it = in_flight_.begin(); it != in_flight_.end(); ++it) {
      if (!it->finished) continue;
      InFlight done = std::move(*it);
      in_flight_.erase(it);
      return done;
    }
    return std::nullopt;
  }

  // Waits for the next event: a transfer over or a download finished.
  asio::awaitable<void> next_event() {
    const std::size_t event = co_await signal_->async_receive(asio::use_awaitable);
    mark(event);
    while (signal_->try_receive([this](asio::error_code, std::size_t other) { mark(other); })) {
    }
  }

  // Waits for a download to finish and hands it over.
  asio::awaitable<InFlight> next_finished() {
    // Looks before it waits, because a download already marked as finished may have no event left
    // to wake the loop. With an empty window this would never return, so callers test the size
    // first.
    for (;;) {
      if (auto done = take_finished()) co_return std::move(*done);
      co_await next_event();
    }
  }

 private:
  // Undoes the coding from start: 7 / 2 = 3 and 7 is odd, so download 3 is past its transfer; 6 /
  // 2 = 3 and 6 is even, so it is finished. Both clear transferring, so a job that ends without a
  // transfer event frees its slot too.
  void mark(std::size_t event) {
    for (InFlight& download : in_flight_) {
      if (download.id != event / 2) continue;
      download.transferring = false;
      if (event % 2 == 0) download.finished = true;
    }
  }

  std::shared_ptr<Signal> signal_;
  std::deque<InFlight> in_flight_;
  std::size_t next_id_ = 0;
};

// UTC, with the offsets of std::tm undone (years count from 1900, months from 0) and the fraction
// fixed at zero: second 0 gives 1970-01-01T00:00:00.000000Z.
std::string now_watermark() {
  const std::time_t now = static_cast<std::time_t>(unix_now_secs());
  std::tm parts{};
  gmtime_r(&now, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000000Z", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

// GCC 12 at -O2 inlines Asio's frame allocation (aligned_alloc) into this coroutine but not the
// frame's own operator delete (which frees it with free), and takes the pair for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<UnitOutcome> listing_unit(UnitPassRequest& request, const SyncLink& unit, bool initial,
                                          std::uint64_t generation) {
  // An error return leaves the stored watermark as it was, so a later pass starts its listing from
  // the same date and meets the unhandled files again.
  PassContext& context = request.context;
  const std::string watermark_key = folder_meta_key(unit.folder_reference, meta_key::kCreationDateStart);
  auto stored = get_meta_value(context.ledger, watermark_key);
  std::optional<std::string> watermark;
  if (initial) {
    // A stored watermark means an earlier pass got through this unit. A failed read counts as none
    // stored and the folder is listed, whereas an incremental pass gives the error back.
    if (stored && *stored) co_return UnitSkipped{};
  } else {
    if (!stored) co_return SyncError::io(std::move(stored.error()));
    watermark = *stored;
  }

  std::optional<std::string> candidate;
  // Set even for records without a creation, so only a listing that gave no item at all can let
  // watermark_or_now fall back to the current time.
  bool item_seen = false;
  std::uint32_t sequence = 1;
  std::uint64_t listed_count = 0;
  DownloadTally tally;
  // Set when a recorded outcome asks to stop: no more downloads start, but those of the page still
  // running are settled before the error is returned.
  std::optional<SyncError> stop_error;
  DownloadWindow window(co_await asio::this_coro::executor);

  // Settles one finished download; an error is the recorder's own failure.
  const auto settle = [&](const InFlight& done) -> SyncResult<void> {
    auto recorded =
        record_download_outcome(context.ledger, unit.folder_reference, tally, done.sqid, done.display, **done.result);
    if (!recorded) return sync_fail(std::move(recorded.error()));
    if (*recorded) stop_error = std::move(**recorded);
    return {};
  };

  product_api::FilesPager pager;
  for (std::uint32_t page = 1;; ++page) {
    auto job = [&] {
      return product_api::list_folder_files_page(context.api.api, unit.folder_reference, page, watermark);
    };
    auto lost = [](const std::string& why) -> SyncResult<product_api::FilesPage> {
      return sync_fail(SyncError::io(fmt::format("the listing task ended early: {}", why)));
    };
    auto listed = co_await on_blocking_pool(job, lost);
    if (!listed) co_return std::move(listed.error());
    // Judged before the page's items are acted on: a repeated page downloads nothing again.
    auto next = pager.after_page(page, *listed);
    if (!next) co_return std::move(next.error());
    // A record the page could not take is left out alone, and told once in the activity.
    for (const product_api::RefusedFileItem& refused : listed->refused) {
      const std::string name = refused.name.value_or(refused.reference.value_or("a file"));
      log::warn(kReconcilerLogTarget, "sync: left out a file of folder {}: {}", unit.folder_reference, refused.reason);
      ActivityRow row = new_activity_record(unit.folder_reference, activity_kind::kError, name,
                                            fmt::format("Not downloaded: {}", refused.reason));
      if (refused.reference) row.creation_reference = *refused.reference;
      if (auto inserted = insert_activity_once(context.ledger, row); !inserted) {
        co_return SyncError::io(std::move(inserted.error()));
      }
    }

    for (const product_api::FileItem& item : listed->data) {
      item_seen = true;
      // Counts the items of an initial listing across pages, skipped ones included: an event goes
      // out at item 25, 50, 75 and so on.
      if (initial && ++listed_count % kProgressEvery == 0) context.engine.emit_sync_activity();
      if (!item.creation) {
        log::warn(kReconcilerLogTarget, "sync: file item {} in folder {} has no hydrated creation, skipping",
                  item.reference ? fmt::format("Some(\"{}\")", *item.reference) : std::string("None"),
                  unit.folder_reference);
        continue;
      }
      // Asked before the status is looked at, so a file that is not completed also sets or clears
      // the watermark candidate.
      const bool hold = item_download_readiness(candidate, item, unit.filters, unix_now_secs());
      if (hold || item.creation->status != std::optional<std::string>("completed")) continue;
      if (!item.creation->identifier) {
        log::warn(kReconcilerLogTarget, "sync: creation in folder {} has no identifier (sqid), skipping",
                  unit.folder_reference);
        continue;
      }
      // Settles what finished meanwhile, and waits for room.
      std::optional<SyncError> settle_error;
      for (;;) {
        // Sees only what mark has noted so far; when there is no room, next_event reads more
        // events and the loop settles again.
        while (auto done = window.take_finished()) {
          if (auto settled = settle(*done); !settled) {
            settle_error = std::move(settled.error());
            break;
          }
        }
        if (settle_error || stop_error || window.has_room()) break;
        co_await window.next_event();
      }
      // Recording itself failed, so the other downloads are waited for but their results are
      // dropped.
      if (settle_error) {
        co_await window.drain();
        co_return std::move(*settle_error);
      }
      if (stop_error) break;
      const std::string& sqid = *item.creation->identifier;
      // Numbers count started downloads from 1 across all pages; held and skipped items use none.
      window.start(context, unit, item, sqid, item.name.value_or(sqid), sequence++);
    }

    // Empties the window before the next page. The plain returns on a failed listing, pager check
    // or activity insert rely on this: no download is running when they leave.
    while (window.size() > 0) {
      InFlight done = co_await window.next_finished();
      if (auto settled = settle(done); !settled) {
        co_await window.drain();
        co_return std::move(settled.error());
      }
    }
    if (stop_error) co_return std::move(*stop_error);

    if (!*next) break;
  }

  const std::optional<std::string> next_watermark = watermark_or_now(candidate, item_seen, watermark.has_value());
  if (!next_watermark) co_return UnitCompleted{};
  // The watermark is the unit's, the generation the link's. Once the filters were relaxed, a date
  // from a pass under the old ones could make the next listing start past files that now qualify.
  auto written = check_rescan_generation(context.ledger, unit.folder_reference, *next_watermark,
                                         request.link.folder_reference, generation);
  if (!written) co_return SyncError::io(std::move(written.error()));
  if (!*written) {
    log::info(kReconcilerLogTarget, "sync: skipped stale watermark write for {}: filters relaxed mid-pass",
              unit.folder_reference);
  }
  co_return UnitCompleted{};
}
#pragma GCC diagnostic pop

// A unit whose folder someone replaced by a link (or a file) is not written through, nor
// read as empty: its rows stay, and the link and the activity tell why. A folder not there
// yet is fine (the downloader makes it, below the link's folder).
std::optional<std::string> replaced_unit_folder(const PassContext& context, const SyncLink& unit) {
  auto folder = LinkFolder::open(link_folder_of(unit), context.files);
  if (!folder) return std::nullopt;  // the link's own folder: the reachability checks tell of it
  auto usable = folder->check_folder(unit.local_path, false);
  if (usable) return std::nullopt;
  return std::move(usable.error());
}

// The units whose replaced folder the activity told of, so each check does not tell again.
std::mutex replaced_told_mutex;
std::set<std::string> replaced_told;  // guarded by replaced_told_mutex

// For one unit, calls with replaced true, true, false, true give true, false, false, true: a
// folder put right is forgotten, so its next replacement is told again. The set outlives the pass.
bool first_time_told(const std::string& unit_reference, bool replaced) {
  std::lock_guard<std::mutex> lock(replaced_told_mutex);
  if (!replaced) {
    replaced_told.erase(unit_reference);
    return false;
  }
  return replaced_told.insert(unit_reference).second;
}

std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// With a shared root snapshot, the unit's part is cut out of it by the unit's remote path; without
// one, the unit fetches its own snapshot.
asio::awaitable<UnitOutcome> snapshot_unit(UnitPassRequest& request, SnapshotDiff& mode, const SyncLink& unit) {
  const bool root = unit.folder_reference == request.link.folder_reference;
  std::vector<product_api::SnapshotEntry> share;
  if (mode.root_snapshot) {
    const auto path = mode.remote_paths.find(unit.folder_reference);
    // The link's own folder may have no path and then takes the whole snapshot; a mirrored unit
    // without one is skipped, as its part cannot be told from the rest. Past this check path is
    // valid for a mirrored unit, which the later log of path->second relies on.
    if (!root && path == mode.remote_paths.end()) {
      log::warn(kSyncLogTarget,
                "sync: skipping snapshot-diff of mirrored unit {} under {}: no remote path is known for it",
                unit.folder_reference, request.link.folder_reference);
      co_return UnitSkipped{};
    }
    const std::string prefix(path == mode.remote_paths.end() ? std::string_view() : trim_slashes(path->second));
    for (const product_api::SnapshotEntry& entry : *mode.root_snapshot) {
      if (prefix.empty()) {
        product_api::SnapshotEntry copy = entry;
        if (copy.relative_path) copy.relative_path = std::string(trim_slashes(*copy.relative_path));
        share.push_back(std::move(copy));
      } else if (auto under = product_api::snapshot_item_under_prefix(prefix, entry)) {
        share.push_back(std::move(*under));
      } else if (entry.relative_path && trim_slashes(*entry.relative_path) == prefix) {
        // An item of the prefix folder itself lies directly in the unit.
        product_api::SnapshotEntry copy = entry;
        // With prefix A/B, an entry at /A/B/ trims to an exact match and has its path cleared.
        copy.relative_path.reset();
        share.push_back(std::move(copy));
      }
    }
    // A mirrored unit with no entries is taken for a path that does not match, not for an emptied
    // folder, so no diff runs against an empty list. The link's own folder may be empty and is
    // still diffed.
    if (!root && share.empty()) {
      log::warn(kSyncLogTarget,
                "sync: skipping snapshot-diff of mirrored unit {} under {}: remote path {} matches nothing in the root "
                "snapshot",
                unit.folder_reference, request.link.folder_reference, path->second);
      co_return UnitSkipped{};
    }
  } else {
    auto job = [&] { return product_api::fetch_recursive_snapshot(request.context.api.api, unit.folder_reference); };
    auto lost = [](const std::string& why) -> SyncResult<std::optional<std::vector<product_api::SnapshotEntry>>> {
      return sync_fail(SyncError::io(fmt::format("the snapshot task ended early: {}", why)));
    };
    auto fetched = co_await on_blocking_pool(job, lost);
    if (!fetched) co_return std::move(fetched.error());
    if (!*fetched) {
      log::info(kReconcilerLogTarget,
                "sync: skipping the snapshot-diff of {}: the remote tree exceeds the backend limit",
                unit.folder_reference);
      co_return UnitCompleted{};
    }
    share = std::move(**fetched);
  }
  auto summary = co_await run_snapshot_diff(request.context, unit, std::move(share));
  if (!summary) co_return std::move(summary.error());
  co_return UnitCompleted{};
}

}  // namespace

std::optional<std::string> watermark_or_now(const std::optional<std::string>& candidate, bool item_seen,
                                            bool had_watermark) {
  if (candidate) return candidate;
  // With files seen but held, a jump to the current time could make the next listing start after
  // them; giving none keeps the stored state.
  if (had_watermark || item_seen) return std::nullopt;
  return now_watermark();
}

Result<bool> check_rescan_generation(Ledger& ledger, std::string_view unit_reference, std::string_view watermark,
                                     std::string_view link_reference, std::uint64_t generation) {
  // One hold of the lock: a generation raise cannot land between the read and the write.
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  auto stored = sqlite::query_rows<std::optional<std::string>>(
      **conn, "SELECT value FROM meta WHERE key = ?1", {folder_meta_key(link_reference, meta_key::kRescanGeneration)},
      [](const sqlite::Statement& row) { return row_get_optional_text(row, 0); });
  if (!stored) return fail(fmt::format("Could not read rescan generation: {}", stored.error()));
  std::uint64_t current = 0;
  // A missing row, a null and a text that does not parse all count as generation 0, which matches
  // a pass started with 0.
  if (!stored->empty() && stored->front()) current = parse_rescan_generation(*stored->front()).value_or(0);
  if (current != generation) return false;
  auto written = ledger_execute(**conn,
                                "INSERT INTO meta (key, value) VALUES (?1, ?2)\n"
                                "             ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                                {folder_meta_key(unit_reference, meta_key::kCreationDateStart), watermark});
  if (!written) return fail(fmt::format("Could not write watermark for \"{}\": {}", unit_reference, written.error()));
  return true;
}

// The candidate ends as the date of the first file after the last held one, in listing order.
// Files dated 10:00, 09:00 (held) and 08:00 leave 08:00: the first sets 10:00, the held one clears
// it, the third sets it anew. In a newest-first listing the watermark thus stays before the held
// files.
bool item_download_readiness(std::optional<std::string>& candidate, const product_api::FileItem& item,
                             const SyncFilters& filters, std::int64_t now) {
  const bool hold = file_item_download_readiness(item, filters, now);
  if (hold) {
    candidate.reset();
  } else if (!candidate) {
    // The creation's own date goes first; with neither date the candidate stays empty and the next
    // file may set it.
    if (item.creation && item.creation->created_at) {
      candidate = item.creation->created_at;
    } else if (item.created_at) {
      candidate = item.created_at;
    }
  }
  return hold;
}

// Takes the request by value: it lives in this frame for the whole pass, while the unit coroutines
// hold references to it.
asio::awaitable<bool> reconcile_unit(UnitPassRequest request) {
  PassContext& context = request.context;
  const SyncLink& link = request.link;
  // No limit and a limit of 0 both mean unlimited, and then no sums are read.
  const bool limited = link.max_bytes && *link.max_bytes != 0;
  std::uint64_t usage = limited ? link_synced_bytes(context.engine, context.ledger, link) : 0;
  bool had_error = false;

  if (!request.skip_downloads) {
    for (const SyncLink& unit : request.units) {
      // Checked between units only, and strictly: with a limit of 100, a usage of 100 still lets
      // the next unit start, and that unit may go past the limit; 101 ends the loop.
      if (limited && usage > *link.max_bytes) {
        log::info(kSyncLogTarget, "sync: stopping downloads into {}: folder is over its size limit",
                  link.folder_reference);
        break;
      }
      std::optional<std::int64_t> before;
      if (limited) {
        if (auto sum = sum_synced_bytes(context.ledger, unit.folder_reference)) before = *sum;
      }
      // Before the unit's work, and after it for a swap made meanwhile.
      const auto tell_replaced = [&] {
        auto replaced = replaced_unit_folder(context, unit);
        // Asked even when the folder is in order, because that call clears the unit's told mark.
        // On repeats only the activity row is held back; the log line, had_error and the link
        // error come each time.
        const bool tell = first_time_told(unit.folder_reference, replaced.has_value());
        if (!replaced) return false;
        log::warn(kSyncLogTarget, "sync: not syncing unit {} of {}: {}", unit.folder_reference, link.folder_reference,
                  *replaced);
        if (auto row = tell ? record_error_activity(context.ledger, unit.folder_reference, unit.folder_name, *replaced)
                            : SyncResult<void>();
            !row) {
          log::warn(kSyncLogTarget, "sync: could not record the error of {}: {}", unit.folder_reference,
                    product_api::sync_error_message(row.error()));
        }
        had_error = true;
        (void)context.engine.handle_link_sync_error(link.folder_reference, SyncError::io(std::move(*replaced)));
        return true;
      };
      // A replaced folder costs only its own unit: the answer of the link error handling is not
      // looked at, and the loop goes on.
      if (tell_replaced()) continue;
      UnitOutcome outcome = UnitSkipped{};
      if (auto* initial = std::get_if<InitialListing>(&request.mode)) {
        outcome = co_await listing_unit(request, unit, true, initial->rescan_generation);
      } else if (auto* incremental = std::get_if<IncrementalListing>(&request.mode)) {
        outcome = co_await listing_unit(request, unit, false, incremental->rescan_generation);
      } else {
        outcome = co_await snapshot_unit(request, std::get<SnapshotDiff>(request.mode), unit);
      }
      // The names the unit's downloads placed outlive a power cut: one folder sync for the batch.
      auto flush = [&context] { return flush_placed_names(context.ledger); };
      // A flush that fails or is lost does not change the outcome. It runs after a failed unit
      // too, whose earlier downloads may have placed files.
      auto flush_lost = [](const std::string&) { return false; };
      (void)co_await on_blocking_pool(flush, flush_lost);
      if (std::holds_alternative<UnitSkipped>(outcome)) continue;
      if (tell_replaced()) continue;
      if (limited && before) {
        if (auto after = sum_synced_bytes(context.ledger, unit.folder_reference)) {
          // Swaps the unit's old share for its new one: usage 500, before 200 and after 350 give
          // 300 + 350 = 650. An old share above the usage leaves 0 instead of wrapping, and the
          // sum stops at the largest value.
          const auto old_share = static_cast<std::uint64_t>(*before);
          const std::uint64_t rest = usage > old_share ? usage - old_share : 0;
          const auto added = static_cast<std::uint64_t>(*after);
          usage = rest > std::numeric_limits<std::uint64_t>::max() - added ? std::numeric_limits<std::uint64_t>::max()
                                                                           : rest + added;
        }
      }
      if (request.emit_after_each_unit) context.engine.emit_sync_activity();
      const auto* error = std::get_if<SyncError>(&outcome);
      if (error == nullptr) continue;
      // For a mirrored unit a 404 drops the unit without marking the pass as failed. The link's
      // own folder is kept out of this, so its 404 goes to the link error handling.
      if (request.drop_gone_units && unit.folder_reference != link.folder_reference &&
          product_api::http_status_from_error(*error) == 404) {
        log::info(kSyncLogTarget, "sync: dropping mirrored unit {} of {}: the remote folder is gone",
                  unit.folder_reference, link.folder_reference);
        context.engine.drop_unit(link.folder_reference, unit.folder_reference);
        continue;
      }
      had_error = true;
      const SyncError applied = context.engine.handle_link_sync_error(link.folder_reference, *error);
      // The kind the engine gives back decides, not the unit's own error: Io and Api let the next
      // unit run, another kind ends the loop.
      if (applied.kind() != SyncError::Kind::Io && applied.kind() != SyncError::Kind::Api) break;
    }
  }
  // Also reached after a stop at the size limit or with downloads left out, so a pass without
  // events per unit still sends one.
  if (!request.emit_after_each_unit) context.engine.emit_sync_activity();
  co_return had_error;
}

}  // namespace tessaran::sync
