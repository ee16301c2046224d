/*
 * Reads a folder's ledger entries out of SQLite and keeps running figures per folder beside them.
 * The row queries take the ledger connection, bind the folder, step through the result and turn
 * each column into a field, stopping at the first error. The figures live in temp tables:
 * keep_link_counts sets up the tables and triggers on a connection, count_folder_once replaces a
 * folder's partial figures with a whole count and marks it done, and the triggers keep that row in
 * step from then on. Reads of the figures depend on those tables, so keep_link_counts has to have
 * run first.
 */
#include "sync/ledger/ledger_entries.h"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace tessaran::sync {

namespace {

// Runs a list query, keeping the two messages apart: one for preparing and
// binding, one for stepping and reading.
template <class T, class Read>
Result<std::vector<T>> list_query(Ledger& ledger, std::string_view sql, const Params& params,
                                  std::string_view query_message, std::string_view read_message, Read read) {
  // Declared before the statement, so the statement is destroyed first and the connection stays
  // held until the last row is read.
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  auto stmt = (*conn)->prepare(sql);
  if (!stmt) return fail(fmt::format("{}: {}", query_message, stmt.error()));
  if (auto bound = stmt->bind(params); !bound) return fail(fmt::format("{}: {}", query_message, bound.error()));
  std::vector<T> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(fmt::format("{}: {}", read_message, more.error()));
    // No more rows is the normal end, and an empty result gives an empty vector rather than an
    // error. A failure further down drops the rows gathered so far, so a caller never gets a
    // partial list.
    if (!*more) return rows;
    Result<T> row = read(*stmt);
    if (!row) return fail(fmt::format("{}: {}", read_message, row.error()));
    rows.push_back(std::move(*row));
  }
}

// Reads column `index` into `field`, or leaves the error in `error`.
template <class Field, class Reader>
bool read_into(Field& field, Reader reader, const sqlite::Statement& row, int index, std::string& error) {
  // On failure `field` keeps its old value and the reader's message moves to `error`; on success
  // `error` is left alone. The bool result lets callers chain reads with && and stop at the first
  // bad column.
  auto value = reader(row, index);
  if (!value) {
    error = std::move(value.error());
    return false;
  }
  field = std::move(*value);
  return true;
}

// Column `index` into `field`, by the getter its type asks for.
bool read_column(std::int64_t& field, const sqlite::Statement& row, int index, std::string& error) {
  // The overloads take a non-const reference, so the field's exact type picks the getter. A field
  // of another integer type does not compile here instead of being narrowed.
  return read_into(field, row_get_int, row, index, error);
}
bool read_column(std::optional<std::int64_t>& field, const sqlite::Statement& row, int index, std::string& error) {
  return read_into(field, row_get_optional_int, row, index, error);
}
bool read_column(std::string& field, const sqlite::Statement& row, int index, std::string& error) {
  return read_into(field, row_get_text, row, index, error);
}
bool read_column(std::optional<std::string>& field, const sqlite::Statement& row, int index, std::string& error) {
  return read_into(field, row_get_optional_text, row, index, error);
}

// A row of kLedgerEntryColumns into LedgerEntry, or into DownloadedEntryRow, whose
// creation is required.
template <class Row>
Result<Row> read_entry_columns(const sqlite::Statement& row) {
  Row r;
  std::string e;
  // The indexes follow the order of kLedgerEntryColumns, so a column added or moved there has to
  // move here too. The && chain stops at the first failure, which leaves that column's message in
  // `e`. For creation_sqid the row type decides the getter: the optional one for LedgerEntry, the
  // plain text one for DownloadedEntryRow.
  if (read_column(r.id, row, 0, e) && read_column(r.folder_reference, row, 1, e) &&
      read_column(r.file_reference, row, 2, e) && read_column(r.creation_sqid, row, 3, e) &&
      read_column(r.local_rel_path, row, 4, e) && read_column(r.size, row, 5, e) && read_column(r.mtime, row, 6, e) &&
      read_column(r.content_hash, row, 7, e) && read_column(r.state, row, 8, e) &&
      read_column(r.missing_count, row, 9, e) && read_column(r.last_seen_at, row, 10, e) &&
      read_column(r.created_at, row, 11, e) && read_column(r.updated_at, row, 12, e)) {
    return r;
  }
  return fail(std::move(e));
}

}  // namespace

Result<LedgerEntry> read_ledger_entry(const sqlite::Statement& row) { return read_entry_columns<LedgerEntry>(row); }

Result<std::vector<PendingUploadRow>> query_pending_uploads(Ledger& ledger, std::string_view folder_reference) {
  // Has its own column list because it needs family_uuid and leaves out file_reference,
  // missing_count and last_seen_at. The indexes in the reader belong to this list: state is 8 in
  // both, but created_at is 9 here and 11 in kLedgerEntryColumns. Rows with the same created_at
  // come in no fixed order.
  return list_query<PendingUploadRow>(
      ledger,
      "SELECT id, folder_reference, family_uuid, creation_sqid, local_rel_path, size, mtime, content_hash, "
      "state, created_at, updated_at FROM entries "
      "WHERE folder_reference = ?1 AND direction = 'up' AND state IN ('pending', 'in_progress') "
      "ORDER BY created_at ASC",
      {folder_reference}, "Could not query pending uploads", "Could not read pending uploads",
      [](const sqlite::Statement& row) -> Result<PendingUploadRow> {
        PendingUploadRow r;
        std::string e;
        if (read_into(r.id, row_get_int, row, 0, e) && read_into(r.folder_reference, row_get_text, row, 1, e) &&
            read_into(r.family_uuid, row_get_text, row, 2, e) &&
            read_into(r.creation_sqid, row_get_optional_text, row, 3, e) &&
            read_into(r.local_rel_path, row_get_optional_text, row, 4, e) &&
            read_into(r.size, row_get_optional_int, row, 5, e) && read_into(r.mtime, row_get_optional_int, row, 6, e) &&
            read_into(r.content_hash, row_get_optional_text, row, 7, e) &&
            read_into(r.state, row_get_text, row, 8, e) && read_into(r.created_at, row_get_int, row, 9, e) &&
            read_into(r.updated_at, row_get_int, row, 10, e)) {
          return r;
        }
        return fail(std::move(e));
      });
}

Result<std::vector<DownloadedEntryRow>> query_downloaded_entries(Ledger& ledger, std::string_view folder_reference) {
  // The id breaks ties between entries created at the same time, so the order is the same on each
  // call.
  const std::string sql = fmt::format(
      "SELECT {} FROM entries WHERE folder_reference = ?1 AND direction = 'down' AND state = 'done' "
      "ORDER BY created_at ASC, id ASC",
      kLedgerEntryColumns);
  return list_query<DownloadedEntryRow>(ledger, sql, {folder_reference}, "Could not query the downloaded entries",
                                        "Could not read the downloaded entries",
                                        read_entry_columns<DownloadedEntryRow>);
}

Result<void> visit_downloaded_paths(Ledger& ledger, std::string_view folder_reference,
                                    const DownloadedPathVisitor& visit) {
  constexpr std::string_view kQueryMessage = "Could not query the downloaded entries";
  constexpr std::string_view kReadMessage = "Could not read the downloaded entries";
  // Held until the function returns, so `visit` runs while the ledger connection is taken, and a
  // slow visitor keeps others waiting.
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  auto stmt = (*conn)->prepare_cached(
      "SELECT creation_sqid, local_rel_path FROM entries "
      "WHERE folder_reference = ?1 AND direction = 'down' AND state = 'done'");
  if (!stmt) return fail(fmt::format("{}: {}", kQueryMessage, stmt.error()));
  if (auto bound = stmt->bind({folder_reference}); !bound) {
    return fail(fmt::format("{}: {}", kQueryMessage, bound.error()));
  }
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(fmt::format("{}: {}", kReadMessage, more.error()));
    if (!*more) return {};
    // The views point into the statement's current row, and the next step() invalidates them. That
    // is why they are handed on before the loop comes round again.
    auto sqid = sqlite::row_get_text_view(*stmt, 0);
    if (!sqid) return fail(fmt::format("{}: {}", kReadMessage, sqid.error()));
    auto path = sqlite::row_get_optional_text_view(*stmt, 1);
    if (!path) return fail(fmt::format("{}: {}", kReadMessage, path.error()));
    // Rows are delivered before the end of the result is known. If a later step fails, the visitor
    // has already seen the earlier ones, so what it gathered is complete only when this function
    // succeeds.
    visit(*sqid, *path);
  }
}

namespace {

// Per-folder figures kept by the connection itself: an in-memory temp table that temp
// triggers update inside the same transaction as the row they follow, so a rolled-back
// write takes its count change with it and no write path can forget them. Nothing of
// this reaches the file. A folder's row is exact once the folder is in link_counts_done:
// it is counted whole the first time it is read, or by the count after start-up
// (count_ledger_folders), whichever comes first; until then the triggers' changes to it
// are thrown away by that count.
constexpr std::string_view kLinkCountsTable = R"sql(
PRAGMA temp_store = MEMORY;
CREATE TEMP TABLE IF NOT EXISTS link_counts (
  folder_reference TEXT PRIMARY KEY,
  synced_bytes INTEGER NOT NULL,
  failed_downloads INTEGER NOT NULL,
  evicted_entries INTEGER NOT NULL,
  pending_uploads INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TEMP TABLE IF NOT EXISTS link_counts_done (folder_reference TEXT PRIMARY KEY) WITHOUT ROWID;
DELETE FROM temp.link_counts;
DELETE FROM temp.link_counts_done;
)sql";

// One row's share of its folder's figures, added and taken away; `row` is NEW or OLD.
// An update takes the old row's share away and adds the new one's.
std::string add_row_share(std::string_view row) {
  // The first row of a folder inserts its share, and later ones add to it through the conflict
  // clause. A comparison in SQLite gives 0 or 1, so it can be summed as a count. A down entry that
  // is done with size 300 adds (300, 0, 0, 0); a failed one after it adds (0, 1, 0, 0), and the
  // folder stands at 300 bytes and 1 failure. The table name has no "temp." because SQLite does
  // not allow a qualified name for the table a trigger statement writes.
  return fmt::format(R"sql(
  INSERT INTO link_counts VALUES ({0}.folder_reference,
    CASE WHEN {0}.direction = 'down' AND {0}.state = 'done' THEN COALESCE({0}.size, 0) ELSE 0 END,
    {0}.direction = 'down' AND {0}.state = 'failed',
    {0}.direction = 'down' AND {0}.state = 'evicted',
    {0}.direction = 'up' AND {0}.state IN ('pending', 'in_progress'))
  ON CONFLICT (folder_reference) DO UPDATE SET
    synced_bytes = synced_bytes + excluded.synced_bytes,
    failed_downloads = failed_downloads + excluded.failed_downloads,
    evicted_entries = evicted_entries + excluded.evicted_entries,
    pending_uploads = pending_uploads + excluded.pending_uploads;)sql",
                     row);
}

std::string take_row_share(std::string_view row) {
  // The same conditions as add_row_share with the sign turned, and the two must stay alike or the
  // figures drift. A plain UPDATE, so it does nothing for a folder that has no row yet.
  return fmt::format(R"sql(
  UPDATE link_counts SET
    synced_bytes = synced_bytes -
      CASE WHEN {0}.direction = 'down' AND {0}.state = 'done' THEN COALESCE({0}.size, 0) ELSE 0 END,
    failed_downloads = failed_downloads - ({0}.direction = 'down' AND {0}.state = 'failed'),
    evicted_entries = evicted_entries - ({0}.direction = 'down' AND {0}.state = 'evicted'),
    pending_uploads = pending_uploads - ({0}.direction = 'up' AND {0}.state IN ('pending', 'in_progress'))
  WHERE folder_reference = {0}.folder_reference;)sql",
                     row);
}

const std::string& link_counts_batch() {
  // The update trigger takes OLD away and then adds NEW. A done download going from size 300 to
  // 500 changes the sum by -300 and +500, and an entry moved to another folder leaves one row and
  // joins the other. The trigger follows just the four columns the shares are worked out from, so
  // a write to missing_count alone does not fire it. A figure that depends on a further column
  // needs that column in the list.
  static const std::string batch = fmt::format(
      "{}"
      "CREATE TEMP TRIGGER IF NOT EXISTS link_counts_insert AFTER INSERT ON main.entries BEGIN{}\nEND;\n"
      "CREATE TEMP TRIGGER IF NOT EXISTS link_counts_delete AFTER DELETE ON main.entries BEGIN{}\nEND;\n"
      "CREATE TEMP TRIGGER IF NOT EXISTS link_counts_update\n"
      "AFTER UPDATE OF folder_reference, direction, state, size ON main.entries BEGIN{}{}\nEND;\n",
      kLinkCountsTable, add_row_share("NEW"), take_row_share("OLD"), take_row_share("OLD"), add_row_share("NEW"));
  return batch;
}

// The conditions must match those in add_row_share, since the triggers go on from this result. A
// CASE without ELSE gives NULL, which SUM and COUNT both skip. With no GROUP BY the SELECT gives
// one row even for a folder without entries, and COALESCE turns its empty sum into 0.
constexpr std::string_view kCountOneFolder = R"sql(
INSERT INTO temp.link_counts
  SELECT ?1,
    COALESCE(SUM(CASE WHEN direction = 'down' AND state = 'done' THEN size END), 0),
    COUNT(CASE WHEN direction = 'down' AND state = 'failed' THEN 1 END),
    COUNT(CASE WHEN direction = 'down' AND state = 'evicted' THEN 1 END),
    COUNT(CASE WHEN direction = 'up' AND state IN ('pending', 'in_progress') THEN 1 END)
  FROM main.entries WHERE folder_reference = ?1)sql";

// Counts the folder's rows whole, unless that was done already; one transaction, so the
// row and its mark appear together.
Result<void> count_folder_once(sqlite::Connection& conn, std::string_view folder_reference) {
  auto done = sqlite::query_row<std::int64_t>(
      conn, "SELECT EXISTS (SELECT 1 FROM temp.link_counts_done WHERE folder_reference = ?1)", {folder_reference},
      [](const sqlite::Statement& row) { return row_get_int(row, 0); });
  if (!done) return fail(std::move(done.error()));
  if (*done != 0) return {};
  auto transaction = sqlite::Transaction::begin(conn);
  if (!transaction) return fail(std::move(transaction.error()));
  // The DELETE comes first because the triggers may already have made a row for this folder, and
  // the INSERT would then break the primary key. Say the folder held 300 bytes and a new 100-byte
  // download was recorded since opening: the trigger row says 100, it is dropped, and the count
  // over the entries gives 400. The mark goes in last, in the same transaction.
  for (std::string_view sql : {std::string_view("DELETE FROM temp.link_counts WHERE folder_reference = ?1"),
                               kCountOneFolder, std::string_view("INSERT INTO temp.link_counts_done VALUES (?1)")}) {
    if (auto run = sqlite::execute(conn, sql, {folder_reference}); !run) return fail(std::move(run.error()));
  }
  return transaction->commit();
}

}  // namespace

Result<std::size_t> count_ledger_folders(Ledger& ledger) {
  // The last folder handled, used as a cursor. With folders a, b and c the lookups give a, b, c
  // and then NULL, and the result is 3. A folder that appears behind the cursor during the pass is
  // not visited; query_link_counts counts it when it is first read.
  std::optional<std::string> after;
  std::size_t counted = 0;
  for (;;) {
    // One folder per hold of the lock, so nobody waits for the whole ledger.
    auto conn = sync_ledger_connection(ledger);
    if (!conn) return fail(std::move(conn.error()));
    // A seek on the folder index each time, not a walk of the rows.
    auto next = sqlite::query_row<std::optional<std::string>>(
        **conn,
        after ? "SELECT MIN(folder_reference) FROM main.entries WHERE folder_reference > ?1"
              : "SELECT MIN(folder_reference) FROM main.entries",
        after ? Params{*after} : Params{}, [](const sqlite::Statement& row) { return row_get_optional_text(row, 0); });
    if (!next) return fail("Could not count the ledger's entries: " + next.error());
    // MIN gives one row in any case, and NULL in it means no folder is left.
    if (!*next) return counted;
    if (auto done = count_folder_once(**conn, **next); !done) {
      return fail("Could not count the ledger's entries: " + done.error());
    }
    after = std::move(*next);
    // Goes up for a folder that was already counted as well. Each folder is committed on its own,
    // so an error later in the pass keeps those finished before it.
    ++counted;
  }
}

Result<bool> keep_link_counts(sqlite::Connection& conn) {
  // A file from a newer build without these columns is left alone, as its schema is.
  for (std::string_view column : {"folder_reference", "direction", "state", "size"}) {
    auto exists = ledger_column_exists(conn, "entries", column);
    if (!exists) return fail("Could not count the ledger's entries: " + exists.error());
    // Not an error: the ledger can still be used, but the temp tables are not created, and the
    // queries on them cannot be prepared on this connection.
    if (!*exists) return false;
  }
  auto transaction = sqlite::Transaction::begin(conn);
  if (!transaction) return fail("Could not count the ledger's entries: " + transaction.error());
  // The batch also empties both tables. They have to be cleared together, since a mark without its
  // row would read as a finished count of zero.
  if (auto made = conn.execute_batch(link_counts_batch()); !made) {
    return fail("Could not count the ledger's entries: " + made.error());
  }
  if (auto committed = transaction->commit(); !committed) {
    return fail("Could not count the ledger's entries: " + committed.error());
  }
  return true;
}

Result<CountedFolders> read_counted_folders(sqlite::Connection& conn) {
  // One row per folder, so a copy stays small however many entries there are.
  auto stmt = conn.prepare_cached(
      "SELECT d.folder_reference, COALESCE(c.synced_bytes, 0), COALESCE(c.failed_downloads, 0), "
      "COALESCE(c.evicted_entries, 0), COALESCE(c.pending_uploads, 0) "
      "FROM temp.link_counts_done d LEFT JOIN temp.link_counts c USING (folder_reference)");
  if (!stmt) return fail(fmt::format("Could not read the counted folders: {}", stmt.error()));
  CountedFolders out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(fmt::format("Could not read the counted folders: {}", more.error()));
    // Folders not yet marked done are left out of the map, so a missing key means "not counted
    // yet" and not "nothing there".
    if (!*more) return out;
    std::string folder;
    LinkCounts counts;
    std::string e;
    if (!(read_into(folder, row_get_text, *stmt, 0, e) && read_into(counts.synced_bytes, row_get_int, *stmt, 1, e) &&
          read_into(counts.failed_downloads, row_get_int, *stmt, 2, e) &&
          read_into(counts.evicted_entries, row_get_int, *stmt, 3, e) &&
          read_into(counts.pending_uploads, row_get_int, *stmt, 4, e))) {
      return fail(fmt::format("Could not read the counted folders: {}", e));
    }
    counts.synced_bytes = std::max<std::int64_t>(counts.synced_bytes, 0);
    out.insert_or_assign(std::move(folder), counts);
  }
}

namespace {

// The kept figures of a folder; zeros for one never counted.
Result<LinkCounts> kept_link_counts(sqlite::Connection& conn, std::string_view folder_reference) {
  // An aggregate, so a folder without rows reads as zeros.
  auto counts =
      sqlite::query_row<LinkCounts>(conn,
                                    "SELECT COALESCE(SUM(synced_bytes), 0), COALESCE(SUM(failed_downloads), 0), "
                                    "COALESCE(SUM(evicted_entries), 0), COALESCE(SUM(pending_uploads), 0) "
                                    "FROM temp.link_counts WHERE folder_reference = ?1",
                                    {folder_reference}, [](const sqlite::Statement& row) -> Result<LinkCounts> {
                                      LinkCounts out;
                                      std::string e;
                                      if (read_into(out.synced_bytes, row_get_int, row, 0, e) &&
                                          read_into(out.failed_downloads, row_get_int, row, 1, e) &&
                                          read_into(out.evicted_entries, row_get_int, row, 2, e) &&
                                          read_into(out.pending_uploads, row_get_int, row, 3, e)) {
                                        // The byte sum is never given out below zero; the other
                                        // three figures go out as they are kept.
                                        out.synced_bytes = std::max<std::int64_t>(out.synced_bytes, 0);
                                        return out;
                                      }
                                      return fail(std::move(e));
                                    });
  if (!counts) return fail(fmt::format("Could not count the link's entries: {}", counts.error()));
  return counts;
}

}  // namespace

Result<LinkCounts> read_link_counts(sqlite::Connection& conn, std::string_view folder_reference, bool count_if_new) {
  // With `count_if_new` the first call for a folder reads all its entries and writes to the temp
  // tables; later calls find the mark and read one row. Without it the entries table is not
  // touched.
  if (count_if_new) {
    if (auto counted = count_folder_once(conn, folder_reference); !counted) {
      return fail(fmt::format("Could not count the link's entries: {}", counted.error()));
    }
  }
  return kept_link_counts(conn, folder_reference);
}

Result<LinkCounts> query_link_counts(Ledger& ledger, std::string_view folder_reference) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  return read_link_counts(**conn, folder_reference, true);
}

Result<std::int64_t> sum_synced_bytes(Ledger& ledger, std::string_view folder_reference) {
  auto counts = query_link_counts(ledger, folder_reference);
  if (!counts) return fail(std::move(counts.error()));
  return counts->synced_bytes;
}

Result<std::int64_t> count_removals_waiting(Ledger& ledger, std::string_view folder_reference) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  // Counted from the entries on each call, because missing_count is not among the columns the
  // triggers follow.
  auto count = sqlite::query_row<std::int64_t>(
      **conn,
      "SELECT COUNT(1) FROM entries WHERE folder_reference = ?1 AND direction = 'down' AND state = 'done' "
      "AND missing_count > 0",
      {std::string(folder_reference)}, [](const sqlite::Statement& row) { return sqlite::row_get_int(row, 0); });
  if (!count) return fail(fmt::format("Could not count the removals waiting: {}", count.error()));
  return *count;
}

Result<std::int64_t> count_evicted_entries(Ledger& ledger, std::string_view folder_reference) {
  auto counts = query_link_counts(ledger, folder_reference);
  if (!counts) return fail(std::move(counts.error()));
  return std::max<std::int64_t>(counts->evicted_entries, 0);
}

}  // namespace tessaran::sync
