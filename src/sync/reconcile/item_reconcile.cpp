/*
 * Compares a remote snapshot of one folder with its ledger rows and the disk, then trashes,
 * re-queues and downloads what the comparison calls for. DiffGather sorts ledger rows and new
 * remote items into lists by asking decide_item, which is a pure function of the facts given to
 * it. run_snapshot_diff works through those lists in a fixed order: streak resets, the
 * mass-missing guard, miss counting, trash moves, the disk audit, and last the scan that
 * downloads. Progress is written to the ledger along the way, so a pass that stops early leaves
 * rows the next one can continue from.
 */
#include "sync/reconcile/item_reconcile.h"

#include <sqlite3.h>

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log/log.h"
#include "product_api/product_api.h"
#include "sync/ledger/ledger_activity.h"
#include "sync/ledger/ledger_entries.h"
#include "sync/reconcile/blocking.h"
#include "sync/reconcile/down_entry_ops.h"
#include "sync/reconcile/name_index.h"
#include "sync/transfer/media_kinds.h"

namespace tessaran::sync {
namespace {

using product_api::sync_fail;
using product_api::SyncError;
using product_api::SyncResult;

constexpr std::string_view kTarget = kReconcilerLogTarget;

// A restrict flag counts even when its list of identifiers is empty.
bool status_or_tag_filter_active(const SyncFilters& filters) {
  return filters.restrict_statuses || !filters.status_ids.empty() || filters.restrict_tags || !filters.tag_ids.empty();
}

// Rows ignored for one of these reasons are still marked in the ledger, but
// record_download_outcome adds no activity row for them.
bool quiet_ignore_reason(std::string_view reason) {
  return reason == kBoardText || reason == kNotReadyText || reason == kModelNoFileText || reason == kCheckAgainText ||
         reason == kModelLinkExpiredText;
}

// One row of the folder as the diff reads it: a down entry, or a done upload
// that produced a creation (only its identifier, path and moved-away time). The
// views last until the next row.
struct FolderRowView {
  bool down = false;
  std::string_view sqid;
  std::string_view state;
  std::optional<std::string_view> local_rel_path;
  std::optional<std::string_view> ignore_reason;
  std::int64_t missing_count = 0;
  std::optional<std::int64_t> moved_away_at;
};

// Steps the folder's down entries and its uploaded creations in one walk over
// the folder's rows, handing each row to `visit` without copying it.
template <class Visit>
SyncResult<void> scan_folder_rows(Ledger& ledger, std::string_view folder_reference, Visit&& visit) {
  // The visitor runs while the statement is still open on this connection, so it should only
  // gather. An error in a later row ends the walk after earlier rows were already visited; the
  // caller must then drop what it gathered.
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return sync_fail(SyncError::io(std::move(conn.error())));
  // Uploads are taken in the states done, pending, in_progress and failed, as long as they carry a
  // creation identifier. Reading both directions in one query spares a second walk over the
  // folder's rows.
  auto stmt = (*conn)->prepare_cached(
      "SELECT direction = 'down', creation_sqid, state, local_rel_path, ignore_reason, missing_count, moved_away_at "
      "FROM entries WHERE folder_reference = ?1 AND creation_sqid IS NOT NULL AND "
      "(direction = 'down' OR (direction = 'up' AND state IN ('done', 'pending', 'in_progress', 'failed')))");
  if (!stmt) return sync_fail(SyncError::io(fmt::format("Could not query down entries: {}", stmt.error())));
  if (auto bound = stmt->bind({folder_reference}); !bound) {
    return sync_fail(SyncError::io(fmt::format("Could not query down entries: {}", bound.error())));
  }
  const auto read_failed = [](const std::string& cause) {
    return sync_fail(SyncError::io(fmt::format("Could not read down entries: {}", cause)));
  };
  const auto upload_read_failed = [](const std::string& cause) {
    return sync_fail(SyncError::io(fmt::format("Could not read uploaded creations: {}", cause)));
  };
  for (;;) {
    auto more = stmt->step();
    if (!more) return read_failed(more.error());
    if (!*more) return {};
    // Column 0 is an expression: always an integer.
    const bool down = sqlite3_column_int64(stmt->raw(), 0) != 0;
    auto sqid = row_get_text_view(*stmt, 1);
    if (!down) {
      auto path = row_get_optional_text_view(*stmt, 3);
      auto moved = row_get_optional_int(*stmt, 6);
      if (!sqid) return upload_read_failed(sqid.error());
      if (!path) return upload_read_failed(path.error());
      if (!moved) return upload_read_failed(moved.error());
      // State, reason and missing count stay at empty values for an upload, as nothing downstream
      // reads them when down is false.
      visit(FolderRowView{false, *sqid, {}, *path, std::nullopt, 0, *moved});
      continue;
    }
    auto state = row_get_text_view(*stmt, 2);
    auto path = row_get_optional_text_view(*stmt, 3);
    auto reason = row_get_optional_text_view(*stmt, 4);
    auto count = row_get_int(*stmt, 5);
    auto moved = row_get_optional_int(*stmt, 6);
    if (!sqid) return read_failed(sqid.error());
    if (!state) return read_failed(state.error());
    if (!path) return read_failed(path.error());
    if (!reason) return read_failed(reason.error());
    if (!count) return read_failed(count.error());
    if (!moved) return read_failed(moved.error());
    visit(FolderRowView{true, *sqid, *state, *path, *reason, *count, *moved});
  }
}

SyncResult<void> mark_ignored(Ledger& ledger, std::string_view folder_reference, std::string_view sqid,
                              std::string_view reason) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return sync_fail(SyncError::io(std::move(conn.error())));
  // A new row gets an empty path, size 0 and an empty hash. An existing one keeps its path, size,
  // hash and creation time, and only its state, reason, streak and times change. The WHERE after
  // the conflict columns is needed because SQLite matches a partial unique index only when its
  // condition is given too.
  auto written = ledger_execute(
      **conn,
      "INSERT INTO entries (folder_reference, direction, creation_sqid, local_rel_path, size, mtime, content_hash, "
      "state, missing_count, last_seen_at, created_at, updated_at, ignore_reason) "
      "VALUES (?1, 'down', ?2, '', 0, ?3, '', 'ignored', 0, ?3, ?3, ?3, ?4) "
      "ON CONFLICT(folder_reference, creation_sqid) WHERE direction = 'down' AND creation_sqid IS NOT NULL "
      "DO UPDATE SET state = 'ignored', ignore_reason = excluded.ignore_reason, missing_count = 0, "
      "last_seen_at = excluded.last_seen_at, updated_at = excluded.updated_at",
      {folder_reference, sqid, unix_now_secs(), reason});
  if (!written) {
    return sync_fail(SyncError::io(fmt::format("Could not mark the down entry as ignored: {}", written.error())));
  }
  return {};
}

// Tells a creation that is really gone from other 404 answers, which stay retryable. The prefix is
// 9 characters long, so "HTTP 404: download failed" leaves " download failed", which matches once
// trimmed; any other wording does not.
bool gone_text(std::string_view text) {
  if (text.size() < 9 || !text.starts_with("HTTP 404:")) return false;
  std::string_view rest = text.substr(9);
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && space(rest.back())) rest.remove_suffix(1);
  return rest == "creation media not found" || rest == "download failed";
}

}  // namespace

bool reoffer_entry(std::string_view state, std::optional<std::string_view> ignore_reason, const SyncFilters& filters,
                   RemotePlace remote) {
  // A failed row is offered again wherever the item now lies; decide_item turns that into
  // SettleGone when it is not directly in the folder.
  if (state == entry_state::kFailed) return true;
  // A file that comes back remotely comes back locally.
  if (state == entry_state::kTrashed) return remote == RemotePlace::Here;
  if (state != entry_state::kIgnored) return false;
  // Without a recorded reason any active filter may have caused the skip, so each kind of filter
  // is enough to try again.
  if (!ignore_reason || ignore_reason->empty()) return status_or_tag_filter_active(filters) || filters.liked_only;
  // While the filter that caused the skip is still active the item may have come to match it, so
  // it is looked at again. The move-in scan then tests the item against the filters before
  // downloading.
  if (*ignore_reason == kStatusTagsFilterText) return status_or_tag_filter_active(filters);
  if (*ignore_reason == kLikesFilterText) return filters.liked_only;
  // Reasons not named here, such as kBoardText, keep the row ignored through later passes.
  return *ignore_reason == kCheckAgainText || *ignore_reason == kModelLinkExpiredText;
}

// Touches neither ledger nor disk, so DiffGather can call it twice on the same row with one fact
// changed and compare the answers.
ItemAction decide_item(const ItemFacts& facts, const SyncFilters& filters, std::int64_t now) {
  if (!facts.state) {
    // A file this folder uploaded has its creation on the remote side too; downloading it would
    // put a second copy beside the original.
    if (facts.uploaded_here) return ItemAction::Keep;
    return facts.remote == RemotePlace::Here ? ItemAction::Download : ItemAction::Keep;
  }
  const std::string_view state = *facts.state;
  if (reoffer_entry(state, facts.ignore_reason, filters, facts.remote)) {
    if (facts.remote == RemotePlace::Here) return facts.uploaded_here ? ItemAction::Keep : ItemAction::Reoffer;
    // Ignored and trashed rows have no file to lose, so an item that left the folder needs nothing
    // more. A failed row is settled instead, or it would be retried without end.
    return state == entry_state::kFailed ? ItemAction::SettleGone : ItemAction::Keep;
  }
  if (state != entry_state::kDone) return ItemAction::Keep;
  if (facts.remote == RemotePlace::Absent) {
    // The stored count does not yet include this pass: 0 gives CountMiss and 1 gives Trash.
    // Nothing is written here; bump_missing_done_entries makes the count and has the last word.
    return facts.missing_count + 1 >= 2 ? ItemAction::Trash : ItemAction::CountMiss;
  }
  // A file that moved away within the grace time is not expected on disk, so it skips the audit,
  // which would otherwise queue it for download again. The test comes after the Absent case, so a
  // recent move does not stop misses from being counted.
  if (facts.moved_away_at && *facts.moved_away_at >= now - kMovedAwayGraceSecs) return ItemAction::Reset;
  switch (facts.local) {
    case LocalFile::Unchecked:
      return ItemAction::Audit;
    case LocalFile::OnDisk:
      return ItemAction::Reset;
    case LocalFile::Missing:
      return ItemAction::Requeue;
  }
  return ItemAction::Keep;
}

// Returns owned copies, unlike scan_folder_rows, so the rows stay usable after the statement is
// gone. They come in no set order, and a single unreadable column fails the whole query.
SyncResult<std::vector<DownRow>> query_down_entries_by_sqid(Ledger& ledger, std::string_view folder_reference) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return sync_fail(SyncError::io(std::move(conn.error())));
  auto stmt = (*conn)->prepare(
      "SELECT creation_sqid, state, local_rel_path, ignore_reason FROM entries "
      "WHERE folder_reference = ?1 AND direction = 'down' AND creation_sqid IS NOT NULL");
  if (!stmt) return sync_fail(SyncError::io(fmt::format("Could not query down entries: {}", stmt.error())));
  if (auto bound = stmt->bind({folder_reference}); !bound) {
    return sync_fail(SyncError::io(fmt::format("Could not query down entries: {}", bound.error())));
  }
  std::vector<DownRow> rows;
  const auto read_failed = [](const std::string& cause) {
    return sync_fail(SyncError::io(fmt::format("Could not read down entries: {}", cause)));
  };
  for (;;) {
    auto more = stmt->step();
    if (!more) return read_failed(more.error());
    if (!*more) return rows;
    auto sqid = row_get_text(*stmt, 0);
    auto state = row_get_text(*stmt, 1);
    auto path = row_get_optional_text(*stmt, 2);
    auto reason = row_get_optional_text(*stmt, 3);
    if (!sqid) return read_failed(sqid.error());
    if (!state) return read_failed(state.error());
    if (!path) return read_failed(path.error());
    if (!reason) return read_failed(reason.error());
    rows.push_back(DownRow{std::move(*sqid), std::move(*state), std::move(*path), std::move(*reason)});
  }
}

// The row names no creation, which suits trouble that concerns the folder as a whole, such as a
// blocked deletion pass.
SyncResult<void> record_error_activity(Ledger& ledger, std::string_view folder_reference, std::string_view file_name,
                                       std::string detail) {
  auto inserted =
      insert_activity(ledger, new_activity_row(folder_reference, activity_kind::kError, file_name, std::move(detail)));
  if (!inserted) return sync_fail(SyncError::io(std::move(inserted.error())));
  return {};
}

SyncResult<void> record_creation_activity(Ledger& ledger, std::string_view folder_reference, std::string_view kind,
                                          std::string_view creation_reference, std::string_view file_name,
                                          std::string detail) {
  ActivityRow row = new_activity_row(folder_reference, kind, file_name, std::move(detail));
  row.creation_reference = std::string(creation_reference);
  auto inserted = insert_activity(ledger, row);
  if (!inserted) return sync_fail(SyncError::io(std::move(inserted.error())));
  return {};
}

// The result has two layers. An outer error means the ledger could not be written. An inner error
// is a download failure that would meet the following items too, so the caller must stop; an empty
// inner value means go on with the next item.
SyncResult<std::optional<SyncError>> record_download_outcome(Ledger& ledger, std::string_view folder_reference,
                                                             DownloadTally& tally, std::string_view creation_sqid,
                                                             std::string_view display_name,
                                                             const SyncResult<DownloadOutcome>& outcome) {
  using Stop = std::optional<SyncError>;
  if (outcome) {
    if (std::holds_alternative<Downloaded>(*outcome)) {
      ++tally.downloaded;
      return Stop();
    }
    if (std::holds_alternative<Held>(*outcome)) {
      ++tally.already_present;
      return Stop();
    }
    const std::string& reason = std::get<Skipped>(*outcome).reason;
    // The old state must be read before mark_ignored overwrites it. It tells a first skip, which
    // may earn an activity row, from a repeat, which would only fill the list again.
    auto before = load_down_entry(ledger, folder_reference, creation_sqid);
    if (!before) return sync_fail(SyncError::io(std::move(before.error())));
    const bool was_ignored = *before && (*before)->state == entry_state::kIgnored;
    if (auto marked = mark_ignored(ledger, folder_reference, creation_sqid, reason); !marked) {
      return sync_fail(std::move(marked.error()));
    }
    if (!was_ignored && !quiet_ignore_reason(reason)) {
      if (auto row = record_creation_activity(ledger, folder_reference, activity_kind::kIgnored, creation_sqid,
                                              display_name, reason);
          !row) {
        return sync_fail(std::move(row.error()));
      }
    }
    ++tally.ignored;
    return Stop();
  }

  const SyncError& error = outcome.error();
  switch (error.kind()) {
    // These conditions concern the session, the service or the disk rather than this item. The row
    // is left failed so that reoffer_entry picks it up in a later pass, and neither the tally nor
    // the activity list blames the item.
    case SyncError::Kind::SessionExpired:
    case SyncError::Kind::RateLimited:
    case SyncError::Kind::LowDiskSpace:
      if (auto set = set_down_entry_state(ledger, folder_reference, creation_sqid, entry_state::kFailed); !set) {
        return sync_fail(SyncError::io(std::move(set.error())));
      }
      return Stop(error);
    case SyncError::Kind::Io:
    case SyncError::Kind::Api:
    case SyncError::Kind::AccountMismatch:
      break;
  }
  // The state decides what later passes do: failed is offered again by reoffer_entry, gone is not.
  // Both need a warning and an activity row, and both add to tally.failed.
  const bool gone = error.kind() == SyncError::Kind::Api && product_api::http_status_from_error(error) == 404 &&
                    gone_text(error.text());
  const std::string_view state = gone ? entry_state::kGone : entry_state::kFailed;
  const std::string display = product_api::sync_error_message(error);
  log::warn(kTarget, "sync: could not download creation {} in folder {} (state={}): {}", creation_sqid,
            folder_reference, state, display);
  if (auto set = set_down_entry_state(ledger, folder_reference, creation_sqid, state); !set) {
    return sync_fail(SyncError::io(std::move(set.error())));
  }
  if (auto row = record_creation_activity(ledger, folder_reference, activity_kind::kError, creation_sqid, display_name,
                                          display);
      !row) {
    return sync_fail(std::move(row.error()));
  }
  ++tally.failed;
  return Stop();
}

asio::awaitable<SyncResult<DownloadOutcome>> download_on_blocking_pool(PassContext context, SyncLink unit,
                                                                       product_api::FileItem item,
                                                                       std::uint32_t sequence) {
  // The job captures by reference, which holds because the parameters were taken by value and live
  // in this coroutine's frame until the awaited job has ended.
  auto job = [&] {
    return download_creation(context.api, context.ledger, unit, item, context.download.names, sequence, context.files);
  };
  auto lost = [](const std::string& why) -> SyncResult<DownloadOutcome> {
    return sync_fail(SyncError::io(fmt::format("the download task ended early: {}", why)));
  };
  co_return co_await on_blocking_pool(job, lost);
}

namespace {

// The move-in scan: lists the folder's pages until every wanted identifier was
// seen, downloading the ready ones. Gives the number downloaded. The snapshot told how
// many files the folder holds, so the walk goes no further than they take.
asio::awaitable<SyncResult<std::uint64_t>> move_in_scan(PassContext& context, const SyncLink& unit,
                                                        std::unordered_set<std::string>& wanted,
                                                        std::uint64_t snapshot_files) {
  std::uint64_t downloaded = 0;
  std::uint32_t sequence = 1;
  product_api::FilesPager pager(snapshot_files);
  // Stops as soon as nothing is wanted, so finding the last item on page 2 spares the request for
  // page 3.
  for (std::uint32_t page = 1; !wanted.empty(); ++page) {
    auto job = [&] {
      return product_api::list_folder_files_page(context.api.api, unit.folder_reference, page, std::nullopt);
    };
    auto lost = [](const std::string& why) -> SyncResult<product_api::FilesPage> {
      return sync_fail(SyncError::io(fmt::format("the listing task ended early: {}", why)));
    };
    auto listed = co_await on_blocking_pool(job, lost);
    if (!listed) co_return sync_fail(std::move(listed.error()));
    // The pager judges the page before anything on it is downloaded; a page it rejects ends the
    // scan with no file taken from it.
    auto next = pager.after_page(page, *listed);
    if (!next) co_return sync_fail(std::move(next.error()));
    for (const product_api::FileItem& item : listed->data) {
      if (!item.creation || !item.creation->identifier) continue;
      const std::string& sqid = *item.creation->identifier;
      // The identifier is struck off as soon as it is seen, before the readiness tests. An item
      // that is not ready therefore does not keep the walk going, and a repeat on a later page is
      // not downloaded again.
      if (wanted.erase(sqid) == 0) continue;
      if (item.creation->status != std::optional<std::string>("completed")) continue;
      // A value means the item is not to be downloaded now. It is passed over without touching the
      // ledger, so its row, if there is one, keeps its state.
      if (file_item_download_readiness(item, unit.filters, unix_now_secs())) continue;
      const std::string display = item.name.value_or(sqid);
      auto outcome = co_await download_on_blocking_pool(context, unit, item, sequence);
      // The tally is thrown away after each item; this scan reports only real downloads, and
      // record_download_outcome is called for its ledger writes and its stop signal.
      DownloadTally tally;
      auto recorded = record_download_outcome(context.ledger, unit.folder_reference, tally, sqid, display, outcome);
      if (!recorded) co_return sync_fail(std::move(recorded.error()));
      if (outcome && std::holds_alternative<Downloaded>(*outcome)) {
        // The sequence number moves on only after a real download, so held, skipped and failed
        // items use up no number.
        ++downloaded;
        ++sequence;
      }
      // A stop turns the whole scan into an error. Files already downloaded stay recorded in the
      // ledger, but their number is not returned.
      if (*recorded) co_return sync_fail(std::move(**recorded));
    }
    if (!*next) break;
  }
  co_return downloaded;
}

// What the snapshot diff learns about the unit's items before it acts: the
// remote places, then one walk over the folder's ledger rows, then the uploads'
// files on disk. Each item's action comes from decide_item.
class DiffGather {
 public:
  // The views point into `entries`, which stays as it is for the whole pass.
  DiffGather(const SyncLink& unit, const std::vector<product_api::SnapshotEntry>& entries, std::int64_t now)
      : unit_(unit), now_(now), remote_index_(entries.size(), RemoteName{&remote_}) {
    // The index stores positions in this list and reads the names back through it, so each
    // identifier is held once, as a view into the snapshot.
    remote_.reserve(entries.size());
    for (const product_api::SnapshotEntry& entry : entries) {
      if (!entry.identifier || entry.identifier->empty()) continue;
      // An empty or missing relative path means the item lies directly in the unit; any other path
      // puts it in a subfolder.
      const bool here = !entry.relative_path || entry.relative_path->empty();
      const auto next = static_cast<std::uint32_t>(remote_.size());
      // Gives next for a new identifier and the earlier position for one already listed. A new one
      // must be pushed at once, because later lookups read the name at that position.
      const std::uint32_t at = remote_index_.insert(*entry.identifier, next);
      if (at == next) remote_.push_back(Remote{*entry.identifier});
      // Lying directly in the unit wins over lying below, whatever the order, and is counted once.
      // With A below, A here and B below, remote_count is 2 and here_count is 1.
      if (here && !remote_[at].here) {
        remote_[at].here = true;
        ++here_count_;
      }
    }
    audit_at_.reserve(remote_.size());
  }
  DiffGather(const DiffGather&) = delete;  // the index reads this object's list
  DiffGather& operator=(const DiffGather&) = delete;

  // Reads the ledger only; nothing on disk.
  SyncResult<void> read_ledger(Ledger& ledger) {
    // Must run once and succeed before finish, which relies on the rows and uploads gathered here.
    return scan_folder_rows(ledger, unit_.folder_reference, [&](const FolderRowView& row) {
      if (!row.down) {
        // The views die with the row, so what is needed later is copied. Whether the file is still
        // there is left to finish, which may look at the disk.
        uploads_.push_back(UploadedEntryRow{std::string(row.sqid), copy(row.local_rel_path), row.moved_away_at});
        return;
      }
      const std::optional<std::uint32_t> found = remote_index_.find(row.sqid);
      // Set even for a row that has to wait, so that finish does not take the same item for a new
      // one. Uploads do not set it; they are matched through uploaded_here_ instead.
      if (found) remote_[*found].known = true;
      // Whether an upload of the item lies in the folder is known only once every
      // row was read; a row whose action hangs on it waits until then.
      ItemFacts facts = facts_of(row, found);
      const ItemAction action = decide_item(facts, unit_.filters, now_);
      // Asks again as if an upload were present; a different answer means the row hangs on that
      // fact. A failed row whose item is here gives Reoffer without an upload and Keep with one,
      // so it waits. A done row gives the same answer both times and is acted on now.
      facts.uploaded_here = true;
      if (decide_item(facts, unit_.filters, now_) != action) {
        waiting_.push_back(OwnedRow{std::string(row.sqid), std::string(row.state), copy(row.local_rel_path),
                                    copy(row.ignore_reason), row.missing_count, row.moved_away_at});
        return;
      }
      act(row, found, action);
    });
  }

  // Looks for the uploads' files, settles the waiting rows and the new items.
  void finish(fs::FileSystem& files) {
    // This loop must come first, since the waiting rows and the new items both depend on
    // uploaded_here_. The set holds views into uploads_, so that vector may not grow from here on.
    for (const UploadedEntryRow& row : uploads_) {
      if (entry_local_presence(row, unit_.local_path, now_ - kMovedAwayGraceSecs, files)) {
        uploaded_here_.insert(row.creation_sqid);
      }
    }
    for (const OwnedRow& owned : waiting_) {
      const FolderRowView row{true,         owned.sqid,          owned.state,        owned.local_rel_path,
                              owned.reason, owned.missing_count, owned.moved_away_at};
      const std::optional<std::uint32_t> found = remote_index_.find(row.sqid);
      // Built anew from the copied row; the only fact that has changed since the first reading is
      // the upload's presence.
      ItemFacts facts = facts_of(row, found);
      facts.uploaded_here = uploaded_here(row.sqid);
      act(row, found, decide_item(facts, unit_.filters, now_));
    }
    // The ledger's rows come in no set order; what is acted on one by one goes in
    // identifier order.
    std::sort(missing.begin(), missing.end());
    std::sort(failed_gone.begin(), failed_gone.end());
    audit.reserve(audit_at_.size());
    // The views are made only now, when no more paths are appended; an append could move the
    // buffer of audit_paths_ and leave earlier views dangling.
    for (const AuditAt& at : audit_at_) {
      audit.push_back({remote_[at.remote].identifier, std::string_view(audit_paths_).substr(at.offset, at.length)});
    }
    for (const Remote& place : remote_) {
      // Items in subfolders are not this unit's to download, and known ones were already decided
      // through their own rows.
      if (!place.here || place.known) continue;
      ItemFacts facts;
      facts.uploaded_here = uploaded_here(place.identifier);
      facts.remote = RemotePlace::Here;
      if (decide_item(facts, unit_.filters, now_) == ItemAction::Download) fresh.emplace_back(place.identifier);
    }
  }

  std::size_t remote_count() const { return remote_.size(); }
  std::size_t here_count() const { return here_count_; }

  // Done rows whose item is still somewhere in the subtree, including those not audited, so it can
  // be larger than the audit list.
  std::size_t present = 0;
  std::vector<AuditedFile> audit;  // views into this object and the snapshot
  // Done rows with no remote item, on a first miss or a later one.
  std::vector<std::string> missing;
  // Failed rows whose item no longer lies directly in the unit.
  std::vector<std::string> failed_gone;
  std::vector<std::string> fresh;  // NEW
  // Rows seen again or offered again whose streak is not yet 0.
  std::vector<std::string> to_reset;

 private:
  // Each identifier of the subtree, whether it lies directly in the unit, and
  // whether a ledger row knows it.
  struct Remote {
    std::string_view identifier;
    bool here = false;
    bool known = false;
  };
  // A file to audit: the remote entry (whose identifier view is stable) and the
  // row's path, copied one after another into `audit_paths_`.
  struct AuditAt {
    std::uint32_t remote = 0;
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  struct OwnedRow {
    std::string sqid;
    std::string state;
    std::optional<std::string> local_rel_path;
    std::optional<std::string> reason;
    std::int64_t missing_count = 0;
    std::optional<std::int64_t> moved_away_at;
  };

  static std::optional<std::string> copy(std::optional<std::string_view> text) {
    return text ? std::optional<std::string>(*text) : std::nullopt;
  }

  bool uploaded_here(std::string_view sqid) const { return !uploaded_here_.empty() && uploaded_here_.contains(sqid); }

  ItemFacts facts_of(const FolderRowView& row, std::optional<std::uint32_t> found) const {
    ItemFacts facts;
    facts.state = row.state;
    facts.ignore_reason = row.ignore_reason;
    facts.missing_count = row.missing_count;
    facts.moved_away_at = row.moved_away_at;
    // An item that moved into a subfolder is Below, not Absent, so a done row for it collects no
    // misses and its file is not trashed for that move.
    facts.remote = !found ? RemotePlace::Absent : remote_[*found].here ? RemotePlace::Here : RemotePlace::Below;
    return facts;
  }

  void act(const FolderRowView& row, std::optional<std::uint32_t> found, ItemAction action) {
    switch (action) {
      case ItemAction::Audit:
        // Only a done row with a recorded path has a file to look for.
        if (found && row.local_rel_path && !row.local_rel_path->empty()) {
          // The offset is taken before the path is appended. With "a.jpg" first and "b/c.png"
          // second, the entries are offset 0, length 5 and offset 5, length 7.
          audit_at_.push_back(AuditAt{*found, audit_paths_.size(), row.local_rel_path->size()});
          audit_paths_.append(*row.local_rel_path);
        }
        // A row to be audited is present remotely whatever the disk says, so it is counted and its
        // streak cleared as for a reset.
        [[fallthrough]];
      case ItemAction::Reset:
      case ItemAction::Requeue:
        ++present;
        if (row.missing_count != 0) to_reset.emplace_back(row.sqid);
        break;
      case ItemAction::CountMiss:
      case ItemAction::Trash:
        // Both actions share one list, because bump_missing_done_entries counts the miss and
        // reports which rows have reached the second one.
        missing.emplace_back(row.sqid);
        break;
      case ItemAction::SettleGone:
        failed_gone.emplace_back(row.sqid);
        break;
      case ItemAction::Reoffer:
        // Joins the new items, since the move-in scan downloads both in the same way.
        fresh.emplace_back(row.sqid);
        if (row.missing_count != 0) to_reset.emplace_back(row.sqid);
        break;
      case ItemAction::Download:
      case ItemAction::Keep:
        break;
    }
  }

  const SyncLink& unit_;
  const std::int64_t now_;
  struct RemoteName {
    // Points at the vector itself rather than its buffer, so it stays valid when the list grows,
    // but not if the owner were copied or moved.
    const std::vector<Remote>* remote;
    std::string_view operator()(std::uint32_t at) const { return (*remote)[at].identifier; }
  };
  std::vector<Remote> remote_;
  NameIndex<RemoteName> remote_index_;
  std::size_t here_count_ = 0;
  std::vector<UploadedEntryRow> uploads_;
  std::unordered_set<std::string_view> uploaded_here_;  // views into uploads_
  std::vector<OwnedRow> waiting_;
  std::vector<AuditAt> audit_at_;
  std::string audit_paths_;
};

}  // namespace

// The parameters are taken by value because the coroutine outlives its caller's expression: unit
// and entries are read through references and views until the last step.
asio::awaitable<SyncResult<SnapshotDiffSummary>> run_snapshot_diff(PassContext context, SyncLink unit,
                                                                   std::vector<product_api::SnapshotEntry> entries) {
  const std::string folder = unit.folder_reference;
  Ledger& ledger = context.ledger;

  // The folder's listing for the disk audit is taken on the blocking pool while
  // the ledger is read here, and awaited before anything else looks at the disk.
  auto listing = start_on_blocking_pool(
      [local = unit.local_path, &files = context.files] { return list_folder_for_audit(local, files); });
  // A lost listing becomes a null pointer, which makes the audit list the folder itself instead of
  // failing the pass.
  const auto listing_lost = [](const std::string&) { return std::unique_ptr<FolderListing>(); };
  DiffGather gather(unit, entries, unix_now_secs());
  auto read = gather.read_ledger(ledger);
  std::unique_ptr<FolderListing> listed = co_await finish_on_blocking_pool(listing, listing_lost);
  // A ledger error is looked at only after the listing was awaited. Returning sooner would destroy
  // this frame while the job could still be using the file system reference taken from context.
  if (!read) co_return sync_fail(std::move(read.error()));
  gather.finish(context.files);
  const std::size_t present = gather.present;
  const std::vector<AuditedFile>& audit = gather.audit;
  const std::vector<std::string>& missing = gather.missing;
  const std::vector<std::string>& failed_gone = gather.failed_gone;
  const std::vector<std::string>& fresh = gather.fresh;
  log::debug(kTarget,
             "sync: snapshot-diff of {}: remote_subtree={} remote_here={} ledger_done={} present={} missing={} new={}",
             folder, gather.remote_count(), gather.here_count(), present + missing.size(), present, missing.size(),
             fresh.size());

  // Only rows whose streak is not 0 need the reset.
  if (auto reset = reset_missing_counts(ledger, folder, gather.to_reset); !reset)
    co_return sync_fail(std::move(reset.error()));
  SnapshotDiffSummary summary;
  summary.present = present;

  // Placed after the streak resets and before any miss is counted. A blocked pass thus still
  // clears the streaks of items that came back, but it adds no miss, moves no file and downloads
  // nothing.
  auto verdict = mass_missing_guard(ledger, folder, present, missing, failed_gone);
  if (!verdict) co_return sync_fail(std::move(verdict.error()));
  if (const auto* blocked = std::get_if<MassMissingBlocked>(&*verdict)) {
    log::error(kTarget, "sync: refusing to trash in folder {}: {}", folder, blocked->message);
    // The log line is written on each blocked pass, the activity row only when the guard says the
    // block is fresh.
    if (blocked->fresh) {
      if (auto row = record_error_activity(ledger, folder, unit.folder_name,
                                           fmt::format("Skipped a deletion pass: {}", blocked->message));
          !row) {
        co_return sync_fail(std::move(row.error()));
      }
    }
    // A blocked pass is no error for the caller: it gets a summary with only the present count
    // filled in.
    co_return summary;
  }

  if (auto settled = settle_failed_as_gone(ledger, folder, failed_gone); !settled) {
    co_return sync_fail(std::move(settled.error()));
  }
  // A single absence only raises the count. Rows that were due before but whose file could not be
  // moved are still done, so they are returned and tried again.
  auto confirmed = bump_missing_done_entries(ledger, folder, missing);
  if (!confirmed) co_return sync_fail(std::move(confirmed.error()));
  // The listing predates the trash moves; after a move the audit lists the folder again.
  if (!confirmed->empty()) listed.reset();
  for (const LedgerEntry& entry : *confirmed) {
    const std::string sqid = entry.creation_sqid.value_or("");
    // The recorded path is the name shown in activity; a row without one is shown by its
    // identifier.
    const std::string name = entry.local_rel_path && !entry.local_rel_path->empty() ? *entry.local_rel_path : sqid;
    auto job = [&] { return move_entry_file_to_trash(link_folder_of(unit), unit.local_path, entry, context.files); };
    auto lost = [](const std::string& why) -> Result<std::string> {
      return fail(fmt::format("the task ended early: {}", why));
    };
    // Moves run one at a time, and the loop waits for each, as the job refers to the current
    // entry.
    auto moved = co_await on_blocking_pool(job, lost);
    if (moved) {
      // The state changes only after the file was moved, so a failed move leaves the row done with
      // its count kept. Once trashed, the row is offered again only if the item returns to the
      // folder.
      if (auto set = set_down_entry_state(ledger, folder, sqid, entry_state::kTrashed, Commit::Durable); !set) {
        co_return sync_fail(SyncError::io(std::move(set.error())));
      }
      if (auto row = record_creation_activity(
              ledger, folder, activity_kind::kTrashed, sqid, name,
              fmt::format("No longer in the remote folder (confirmed twice); moved to {}", *moved));
          !row) {
        co_return sync_fail(std::move(row.error()));
      }
      ++summary.trashed;
      continue;
    }
    log::warn(kTarget, "sync: could not move {} to trash in folder {}: {}", sqid, folder, moved.error());
    // Met again at every full check while the file stays as it is: told once.
    ActivityRow row = new_activity_row(folder, activity_kind::kError, name,
                                       fmt::format("Could not move to trash: {}", moved.error()));
    row.creation_reference = sqid;
    // A failed move does not end the pass; the other entries still get their turn and the summary
    // counts the error.
    if (auto inserted = insert_activity_once(ledger, row); !inserted) {
      co_return sync_fail(SyncError::io(std::move(inserted.error())));
    }
    ++summary.errors;
  }

  std::unordered_set<std::string> wanted(fresh.begin(), fresh.end());
  // The difference cannot wrap below zero, because act counts a row as present whenever it adds it
  // to the audit. With 10 present and 8 audited, 2 are reported.
  if (audit.size() < present) {
    log::debug(kTarget, "sync: {} file(s) in folder {} left recently; not auditing them yet", present - audit.size(),
               folder);
  }
  auto audit_job = [&] {
    return audit_files(context.engine, unit.local_path, unit.volume_root, audit, context.files, listed.get());
  };
  auto audit_lost = [](const std::string& why) -> DiskAudit {
    return AuditRefused{fmt::format("the task ended early: {}", why)};
  };
  // Runs after the trash moves and before the downloads, so files trashed above are not in its
  // list and new ones are not yet expected.
  DiskAudit checked = co_await on_blocking_pool(audit_job, audit_lost);

  // A refusal leaves the done rows as they are, since a disk that cannot be read proves no file
  // lost. New and re-offered items still go on to the scan.
  if (const auto* refused = std::get_if<AuditRefused>(&checked)) {
    log::error(kTarget, "sync: refusing to re-download in folder {}: {}", folder, refused->message);
  } else if (const auto* gone = std::get_if<AuditMissing>(&checked)) {
    for (const std::string& sqid : gone->identifiers) {
      // The row is marked failed before the download is tried, so if the scan ends early a later
      // pass still offers the item again.
      if (auto set = set_down_entry_state(ledger, folder, sqid, entry_state::kFailed); !set) {
        co_return sync_fail(SyncError::io(std::move(set.error())));
      }
      // The set folds the identifier in with the new items, so one walk over the remote pages
      // serves both.
      wanted.insert(sqid);
    }
    log::info(kTarget, "sync: {} file(s) recorded as downloaded in folder {} are no longer on disk; queued again",
              gone->identifiers.size(), folder);
    summary.requeued = gone->identifiers.size();
  }

  // With nothing to fetch, no page is requested from the service.
  if (wanted.empty()) co_return summary;
  auto scanned = co_await move_in_scan(context, unit, wanted, gather.here_count());
  if (scanned) {
    summary.downloaded = *scanned;
    co_return summary;
  }
  const SyncError& error = scanned.error();
  // An expired session or a rate limit is passed up, as it would affect further work too, and the
  // summary is given up for it. Any other failure, low disk space included, counts as one error
  // and keeps the trash and re-queue figures; downloaded is then left unset even if some files
  // arrived.
  if (error.kind() == SyncError::Kind::SessionExpired || error.kind() == SyncError::Kind::RateLimited) {
    co_return sync_fail(error);
  }
  log::warn(kTarget, "sync: move-in scan failed for folder {}: {}", folder, product_api::sync_error_message(error));
  ++summary.errors;
  co_return summary;
}

}  // namespace tessaran::sync
