#include "sync/ledger/ledger_entries.h"

#include <algorithm>

#include <fmt/format.h>

namespace tessaran::sync {

namespace {

// Runs a list query, keeping the two messages apart: one for preparing and
// binding, one for stepping and reading.
template <class T, class Read>
Result<std::vector<T>> list_query(Ledger& ledger, std::string_view sql, const Params& params,
                                  std::string_view query_message, std::string_view read_message, Read read) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  auto stmt = (*conn)->prepare(sql);
  if (!stmt) return fail(fmt::format("{}: {}", query_message, stmt.error()));
  if (auto bound = stmt->bind(params); !bound) return fail(fmt::format("{}: {}", query_message, bound.error()));
  std::vector<T> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(fmt::format("{}: {}", read_message, more.error()));
    if (!*more) return rows;
    Result<T> row = read(*stmt);
    if (!row) return fail(fmt::format("{}: {}", read_message, row.error()));
    rows.push_back(std::move(*row));
  }
}

Result<std::int64_t> count_query(Ledger& ledger, std::string_view sql, const Params& params, std::string_view message) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  auto value = sqlite::query_row<std::int64_t>(**conn, sql, params,
                                               [](const sqlite::Statement& row) { return row_get_int(row, 0); });
  if (!value) return fail(fmt::format("{}: {}", message, value.error()));
  return std::max<std::int64_t>(*value, 0);
}

// Reads column `index` into `field`, or leaves the error in `error`.
template <class Field, class Reader>
bool read_into(Field& field, Reader reader, const sqlite::Statement& row, int index, std::string& error) {
  auto value = reader(row, index);
  if (!value) {
    error = std::move(value.error());
    return false;
  }
  field = std::move(*value);
  return true;
}

}  // namespace

Result<std::vector<PendingUploadRow>> query_pending_uploads(Ledger& ledger, std::string_view folder_reference) {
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
  return list_query<DownloadedEntryRow>(
      ledger,
      "SELECT id, folder_reference, file_reference, creation_sqid, local_rel_path, size, mtime, content_hash, "
      "state, missing_count, last_seen_at, created_at, updated_at FROM entries "
      "WHERE folder_reference = ?1 AND direction = 'down' AND state = 'done' "
      "ORDER BY created_at ASC, id ASC",
      {folder_reference}, "Could not query the downloaded entries", "Could not read the downloaded entries",
      [](const sqlite::Statement& row) -> Result<DownloadedEntryRow> {
        DownloadedEntryRow r;
        std::string e;
        if (read_into(r.id, row_get_int, row, 0, e) && read_into(r.folder_reference, row_get_text, row, 1, e) &&
            read_into(r.file_reference, row_get_optional_text, row, 2, e) &&
            read_into(r.creation_sqid, row_get_text, row, 3, e) &&
            read_into(r.local_rel_path, row_get_optional_text, row, 4, e) &&
            read_into(r.size, row_get_optional_int, row, 5, e) && read_into(r.mtime, row_get_optional_int, row, 6, e) &&
            read_into(r.content_hash, row_get_optional_text, row, 7, e) &&
            read_into(r.state, row_get_text, row, 8, e) && read_into(r.missing_count, row_get_int, row, 9, e) &&
            read_into(r.last_seen_at, row_get_optional_int, row, 10, e) &&
            read_into(r.created_at, row_get_int, row, 11, e) && read_into(r.updated_at, row_get_int, row, 12, e)) {
          return r;
        }
        return fail(std::move(e));
      });
}

Result<std::int64_t> sum_synced_bytes(Ledger& ledger, std::string_view folder_reference) {
  return count_query(ledger,
                     "SELECT COALESCE(SUM(size), 0) FROM entries "
                     "WHERE folder_reference = ?1 AND direction = 'down' AND state = 'done'",
                     {folder_reference}, "Could not sum the synced bytes");
}

Result<std::int64_t> count_failed_downloads(Ledger& ledger, std::string_view folder_reference) {
  return count_query(ledger,
                     "SELECT COUNT(*) FROM entries "
                     "WHERE folder_reference = ?1 AND direction = 'down' AND state = 'failed'",
                     {folder_reference}, "Could not count the failed downloads");
}

Result<std::int64_t> count_evicted_entries(Ledger& ledger, std::string_view folder_reference) {
  return count_query(ledger,
                     "SELECT COUNT(*) FROM entries "
                     "WHERE folder_reference = ?1 AND direction = 'down' AND state = ?2",
                     {folder_reference, entry_state::kEvicted}, "Could not count the evicted entries");
}

Result<LinkCounts> query_link_counts(Ledger& ledger, std::string_view folder_reference) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  auto counts = sqlite::query_row<LinkCounts>(
      **conn,
      "SELECT COALESCE(SUM(CASE WHEN direction = 'down' AND state = 'done' THEN size END), 0), "
      "COUNT(CASE WHEN direction = 'down' AND state = 'failed' THEN 1 END), "
      "COUNT(CASE WHEN direction = 'down' AND state = ?2 THEN 1 END), "
      "COUNT(CASE WHEN direction = 'up' AND state IN ('pending', 'in_progress') THEN 1 END) "
      "FROM entries WHERE folder_reference = ?1",
      {folder_reference, entry_state::kEvicted}, [](const sqlite::Statement& row) -> Result<LinkCounts> {
        LinkCounts out;
        std::string e;
        if (read_into(out.synced_bytes, row_get_int, row, 0, e) &&
            read_into(out.failed_downloads, row_get_int, row, 1, e) &&
            read_into(out.evicted_entries, row_get_int, row, 2, e) &&
            read_into(out.pending_uploads, row_get_int, row, 3, e)) {
          out.synced_bytes = std::max<std::int64_t>(out.synced_bytes, 0);
          return out;
        }
        return fail(std::move(e));
      });
  if (!counts) return fail(fmt::format("Could not count the link's entries: {}", counts.error()));
  return counts;
}

}  // namespace tessaran::sync
