/*
 * Keeps the ledger's 'down' rows for single creations and makes the checks that come before a
 * download. A download begins in start_down_entry, which reads the down row, then the folder's own
 * 'up' row and its file, and only then marks the row in progress. upsert_downloaded_entry later
 * records place and hash, and mark_placed_download_done or set_down_entry_state ends it. Rows are
 * keyed by folder reference, direction and creation sqid, so one creation can have separate rows
 * in two folders. Helpers ending in _on use a connection the caller already holds, so that several
 * statements can share one hold.
 */
#include "sync/transfer/down_entries.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/log/log.h"
#include "product_api/product_api.h"
#include "sync/local/volume_space.h"

namespace tessaran::sync {
namespace {

// The first row read by `read`, none without a row; errors get `message`.
template <class T, class Read>
Result<std::optional<T>> first_row(sqlite::Connection& conn, std::string_view sql, const Params& params,
                                   std::string_view message, Read read) {
  // query_row reports an empty result as the error kNoRows. That one error becomes a successful
  // none here; any other stays a failure, with `message` in front of it.
  auto value = sqlite::query_row<T>(conn, sql, params, read);
  if (!value) {
    if (value.error() == sqlite::kNoRows) return std::optional<T>();
    return fail(fmt::format("{}: {}", message, value.error()));
  }
  // T may itself be optional, as in read_ignore_reason: the outer optional then tells whether a
  // row exists, the inner one whether its column holds a value.
  return std::optional<T>(std::move(*value));
}

// For callers without a connection: it is fetched here and held until the row has been converted.
// An error of the fetch is passed on without `message`.
template <class T, class Read>
Result<std::optional<T>> first_row(Ledger& ledger, std::string_view sql, const Params& params, std::string_view message,
                                   Read read) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  return first_row<T>(**conn, sql, params, message, read);
}

// Only an error of the statement counts as a failure. An UPDATE that matches no row is a success,
// and callers are not told about it.
Result<void> execute(sqlite::Connection& conn, std::string_view sql, const Params& params, std::string_view message) {
  auto changed = ledger_execute(conn, sql, params);
  if (!changed) return fail(fmt::format("{}: {}", message, changed.error()));
  return {};
}

Result<void> execute(Ledger& ledger, std::string_view sql, const Params& params, std::string_view message) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  return execute(**conn, sql, params, message);
}

// The direction belongs to the key: the same creation can also have an 'up' row in this folder,
// which must not be taken for a download.
Result<std::optional<LedgerEntry>> load_down_entry_on(sqlite::Connection& conn, std::string_view folder_reference,
                                                      std::string_view creation_sqid) {
  const std::string sql =
      fmt::format("SELECT {} FROM entries WHERE folder_reference = ?1 AND direction = 'down' AND creation_sqid = ?2",
                  kLedgerEntryColumns);
  return first_row<LedgerEntry>(conn, sql, {folder_reference, creation_sqid}, "Could not read the down entry",
                                read_ledger_entry);
}

// Only 'up' rows in the four named states count; in any other state the creation is treated as not
// uploaded from here. Unfinished and failed uploads are included because their file may still lie
// in the folder, which uploaded_copy_present then checks on disk.
Result<std::optional<UploadedCreationRow>> find_uploaded_creation_on(sqlite::Connection& conn,
                                                                     std::string_view folder_reference,
                                                                     std::string_view creation_sqid) {
  return first_row<UploadedCreationRow>(
      conn,
      "SELECT creation_sqid, local_rel_path, moved_away_at FROM entries WHERE folder_reference = ?1 AND direction = "
      "'up' AND state IN ('done', 'pending', 'in_progress', 'failed') AND creation_sqid = ?2",
      {folder_reference, creation_sqid}, "Could not look up the uploaded creation",
      [](const sqlite::Statement& row) -> Result<UploadedCreationRow> {
        auto sqid = row_get_text(row, 0);
        if (!sqid) return fail(std::move(sqid.error()));
        auto path = row_get_optional_text(row, 1);
        if (!path) return fail(std::move(path.error()));
        auto moved = row_get_optional_int(row, 2);
        if (!moved) return fail(std::move(moved.error()));
        return UploadedCreationRow{std::move(*sqid), std::move(*path), *moved};
      });
}

// One statement covers the first attempt and later ones. The WHERE in the conflict target is what
// SQLite needs to match a partial unique index, here the one over down rows with a creation. On an
// update a null file_reference leaves the stored one in place, missing_count starts again at 0,
// and created_at keeps the time of the first insert.
Result<void> mark_down_entry_in_progress_on(sqlite::Connection& conn, std::string_view folder_reference,
                                            std::string_view creation_sqid,
                                            const std::optional<std::string>& file_reference) {
  return execute(
      conn,
      "INSERT INTO entries (folder_reference, direction, file_reference, creation_sqid, state, "
      "missing_count, last_seen_at, created_at, updated_at) VALUES (?1, 'down', ?2, ?3, 'in_progress', 0, "
      "?4, ?4, ?4) ON CONFLICT(folder_reference, creation_sqid) WHERE direction = 'down' AND creation_sqid "
      "IS NOT NULL DO UPDATE SET file_reference = COALESCE(excluded.file_reference, entries.file_reference), "
      "state = 'in_progress', missing_count = 0, last_seen_at = excluded.last_seen_at, updated_at = "
      "excluded.updated_at",
      {folder_reference, file_reference, creation_sqid, unix_now_secs()}, "Could not mark the down entry in progress");
}

}  // namespace

Result<std::optional<LedgerEntry>> load_down_entry(Ledger& ledger, std::string_view folder_reference,
                                                   std::string_view creation_sqid) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  return load_down_entry_on(**conn, folder_reference, creation_sqid);
}

// A settled row stops start_down_entry before it looks at uploads or writes anything. 'failed' and
// 'in_progress' are not settled, so such a creation can be tried again.
bool is_settled_down_state(std::string_view state) { return state == "done" || state == "gone" || state == "evicted"; }

// An ignored entry is not settled, but start_down_entry leaves it unmarked: a mark would replace
// the state, and read_ignore_reason finds the reason only while the state is 'ignored'.
bool is_ignored_entry(const std::optional<LedgerEntry>& entry) { return entry && entry->state == "ignored"; }

bool uploaded_copy_present(const std::optional<UploadedCreationRow>& row, const std::filesystem::path& folder) {
  if (!row) return false;
  if (row->local_rel_path) {
    struct stat info {};
    const std::filesystem::path path = folder / *row->local_rel_path;
    // stat follows links, so a link to a regular file counts as present, while a folder at that
    // path does not.
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return true;
  }
  // Reached also when the row has no path. With the grace of 900 s, a file that moved away at
  // 10,000 still counts as present at 10,900 and no longer at 10,901.
  return row->moved_away_at && *row->moved_away_at >= unix_now_secs() - kMovedAwayGraceSecs;
}

Result<std::optional<std::string>> read_ignore_reason(Ledger& ledger, std::string_view folder_reference,
                                                      std::string_view creation_sqid) {
  auto reason = first_row<std::optional<std::string>>(
      ledger,
      "SELECT ignore_reason FROM entries WHERE folder_reference = ?1 AND direction = 'down' AND creation_sqid = ?2 "
      "AND state = 'ignored'",
      {folder_reference, creation_sqid}, "Could not read the ignore reason",
      [](const sqlite::Statement& row) { return row_get_optional_text(row, 0); });
  if (!reason) return fail(std::move(reason.error()));
  // No ignored row and an ignored row without a reason both end as none; the caller cannot tell
  // them apart.
  if (!*reason) return std::optional<std::string>();
  return std::move(**reason);
}

Result<DownStart> start_down_entry(Ledger& ledger, std::string_view folder_reference, std::string_view creation_sqid,
                                   const std::optional<std::string>& file_reference,
                                   const std::filesystem::path& folder, bool planned) {
  // This one connection serves both reads and the mark. Fetching it anew for each statement would
  // let another task change the row between the check and the mark.
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  DownStart start;
  auto entry = load_down_entry_on(**conn, folder_reference, creation_sqid);
  if (!entry) return fail(std::move(entry.error()));
  start.entry = std::move(*entry);
  // uploaded_here stays false here because the upload was not looked up. Callers must therefore
  // judge the entry first, as download_creation does.
  if (start.entry && is_settled_down_state(start.entry->state)) return start;
  auto upload = find_uploaded_creation_on(**conn, folder_reference, creation_sqid);
  if (!upload) return fail(std::move(upload.error()));
  start.uploaded_here = uploaded_copy_present(*upload, folder);
  // When the mark below is written, start.entry still shows the state from before it.
  if (start.uploaded_here || !planned || is_ignored_entry(start.entry)) return start;
  if (auto marked = mark_down_entry_in_progress_on(**conn, folder_reference, creation_sqid, file_reference); !marked) {
    return fail(std::move(marked.error()));
  }
  return start;
}

bool volume_low_for_download(const std::filesystem::path& folder) {
  auto space = measure_volume_space(folder);
  if (!space) {
    log::debug("tessaran_desktop_lib::sync::usage", "sync: could not measure the free space of {}: {}", folder.string(),
               space.error());
    return false;
  }
  // Exactly 1,000,000,000 free bytes still allow the download. The size of the coming file is not
  // taken into account.
  return space->free_bytes < product_api::kFreeSpaceFloorBytes;
}

// Uses the same conflict target as the in-progress mark, but replaces file_reference outright,
// since it is required here. The time ?9 fills three columns on an insert; an update leaves
// created_at alone.
Result<void> upsert_downloaded_entry(Ledger& ledger, std::string_view folder_reference, std::string_view creation_sqid,
                                     std::string_view file_reference, std::string_view local_name, std::int64_t size,
                                     std::int64_t mtime, std::string_view content_hash,
                                     std::optional<std::int64_t> external_id, std::string_view state) {
  return execute(
      ledger,
      "INSERT INTO entries (folder_reference, direction, file_reference, creation_sqid, local_rel_path, "
      "size, mtime, content_hash, state, missing_count, last_seen_at, created_at, updated_at, external_id) VALUES "
      "(?1, 'down', ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9, ?9, ?9, ?10) ON CONFLICT(folder_reference, creation_sqid) "
      "WHERE direction = 'down' AND creation_sqid IS NOT NULL DO UPDATE SET file_reference = "
      "excluded.file_reference, local_rel_path = excluded.local_rel_path, size = excluded.size, mtime = "
      "excluded.mtime, content_hash = excluded.content_hash, state = excluded.state, missing_count = 0, "
      "last_seen_at = excluded.last_seen_at, updated_at = excluded.updated_at, external_id = "
      "COALESCE(excluded.external_id, entries.external_id)",
      {folder_reference, file_reference, creation_sqid, local_name, size, mtime, content_hash, state, unix_now_secs(),
       external_id},
      "Could not upsert the down entry");
}

// Runs after the folder sync, which can come well after the download. The condition on
// 'in_progress' keeps a row that has become 'failed' or 'trashed' meanwhile from turning into
// 'done'.
Result<void> mark_placed_download_done(Ledger& ledger, std::string_view folder_reference,
                                       std::string_view creation_sqid) {
  return execute(ledger,
                 "UPDATE entries SET state = 'done', updated_at = ?1 WHERE folder_reference = ?2 AND direction = "
                 "'down' AND creation_sqid = ?3 AND state = 'in_progress'",
                 {unix_now_secs(), folder_reference, creation_sqid}, "Could not mark the download done");
}

// Changes the down row whatever its present state, and does not create one. Both ways of
// committing share the same SQL text and parameters; only the call that runs them differs.
Result<void> set_down_entry_state(Ledger& ledger, std::string_view folder_reference, std::string_view creation_sqid,
                                  std::string_view state, Commit commit) {
  static constexpr std::string_view kSql =
      "UPDATE entries SET state = ?1, last_seen_at = ?2, updated_at = ?2\n"
      "             WHERE folder_reference = ?3 AND direction = 'down' AND creation_sqid = ?4";
  const Params params{state, unix_now_secs(), folder_reference, creation_sqid};
  if (commit == Commit::Plain) return execute(ledger, kSql, params, "Could not update the down entry state");
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  if (auto changed = ledger_execute_durably(**conn, kSql, params); !changed) {
    return fail(fmt::format("Could not update the down entry state: {}", changed.error()));
  }
  return {};
}

}  // namespace tessaran::sync
