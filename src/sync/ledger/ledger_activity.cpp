/*
 * Builds activity rows, stores them in the ledger's activity table, reads them back and turns them
 * into JSON. A row starts in memory with id 0 and gets its real id from the table when it is
 * inserted; that same insert trims the oldest rows. Both queries share one reading loop and differ
 * only in their SQL and bound values. Each database function takes the ledger lock itself, so a
 * caller must not already hold it. The inserts need the writing connection, while the queries only
 * read.
 */
#include "sync/ledger/ledger_activity.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tessaran::sync {

// The time is taken here, not at the insert, so a row stored later keeps the moment it was built.
ActivityRow new_activity_record(std::string_view folder_reference, std::string_view kind, std::string_view file_name,
                                std::optional<std::string> detail) {
  ActivityRow row;
  row.folder_reference = std::string(folder_reference);
  row.kind = std::string(kind);
  row.file_name = std::string(file_name);
  row.detail = std::move(detail);
  row.at = unix_now_secs();
  return row;
}

ActivityRow activity_with_creation_reference(ActivityRow row, std::string creation_reference) {
  row.creation_reference = std::move(creation_reference);
  return row;
}

Result<std::int64_t> insert_activity(Ledger& ledger, const ActivityRow& row) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  // The row and the trim in one commit.
  auto transaction = sqlite::Transaction::begin(**conn);
  if (!transaction) return fail(fmt::format("Could not record activity: {}", transaction.error()));
  auto inserted =
      ledger_execute(**conn,
                     "INSERT INTO activity (folder_reference, kind, file_name, detail, creation_reference, at)\n"
                     "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                     {row.folder_reference, row.kind, row.file_name, row.detail, row.creation_reference, row.at});
  if (!inserted) return fail(fmt::format("Could not record activity: {}", inserted.error()));
  // Read under the same hold as the insert, so no other insert on this connection can come between
  // and change the id.
  const std::int64_t id = (*conn)->last_insert_rowid();
  // Below the oldest row kept: a walk of the kept rows' ids, not a set of them checked
  // against every row. The count is a constant of ours, never an outside value.
  auto trimmed = ledger_execute(
      **conn,
      fmt::format("DELETE FROM activity WHERE id < (SELECT id FROM activity ORDER BY id DESC LIMIT 1 OFFSET {})",
                  kActivityKeep - 1),
      {});
  // The insert is committed even so, which means that this error does not tell the caller that the
  // row is absent.
  if (!trimmed) {
    (void)transaction->commit();
    return fail(fmt::format("Could not prune old activity: {}", trimmed.error()));
  }
  if (auto committed = transaction->commit(); !committed) {
    return fail(fmt::format("Could not record activity: {}", committed.error()));
  }
  return id;
}

// The file name is compared too, so the same failure on two files gives two rows. Only rows still
// in the table count: once trimming has removed a row, an equal one is inserted again.
Result<bool> insert_activity_once(Ledger& ledger, const ActivityRow& row) {
  {
    auto conn = sync_ledger_connection(ledger);
    if (!conn) return fail(std::move(conn.error()));
    // IS rather than = for the two optional columns: in SQL, NULL = NULL is not true, so rows
    // without a detail or creation reference would never match.
    auto seen = sqlite::query_row<std::int64_t>(
        **conn,
        "SELECT COUNT(*) FROM activity WHERE folder_reference = ?1 AND kind = ?2 AND creation_reference IS ?3 "
        "AND file_name = ?4 AND detail IS ?5",
        {row.folder_reference, row.kind, row.creation_reference, row.file_name, row.detail},
        [](const sqlite::Statement& found) { return row_get_int(found, 0); });
    if (!seen) return fail(fmt::format("Could not query activity: {}", seen.error()));
    if (*seen > 0) return false;
  }
  // The block above has ended its hold by now; insert_activity takes the same non-re-entrant lock.
  auto inserted = insert_activity(ledger, row);
  if (!inserted) return fail(std::move(inserted.error()));
  return true;
}

namespace {

// The rows a statement of the two queries below gives, bound with `values`.
Result<std::vector<ActivityRow>> read_activity(Ledger& ledger, std::string_view sql, const sqlite::Params& values) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  auto stmt = (*conn)->prepare(sql);
  if (!stmt) return fail(fmt::format("Could not query activity: {}", stmt.error()));
  if (auto bound = stmt->bind(values); !bound) {
    return fail(fmt::format("Could not query activity: {}", bound.error()));
  }
  std::vector<ActivityRow> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(fmt::format("Could not read activity: {}", more.error()));
    if (!*more) return rows;
    // The column numbers follow the SELECT lists of both queries, so a change to either list must
    // be matched here and in the other.
    auto id = row_get_int(*stmt, 0);
    auto folder = row_get_text(*stmt, 1);
    auto kind = row_get_text(*stmt, 2);
    auto file = row_get_text(*stmt, 3);
    auto detail = row_get_optional_text(*stmt, 4);
    auto creation = row_get_optional_text(*stmt, 5);
    auto at = row_get_int(*stmt, 6);
    // Every column is checked before any is dereferenced. The first error in column order fails
    // the whole read, and the rows gathered so far are dropped.
    for (const std::string* error :
         {id ? nullptr : &id.error(), folder ? nullptr : &folder.error(), kind ? nullptr : &kind.error(),
          file ? nullptr : &file.error(), detail ? nullptr : &detail.error(), creation ? nullptr : &creation.error(),
          at ? nullptr : &at.error()}) {
      if (error != nullptr) return fail(fmt::format("Could not read activity: {}", *error));
    }
    rows.push_back(ActivityRow{*id, std::move(*folder), std::move(*kind), std::move(*file), std::move(*detail),
                               std::move(*creation), *at});
  }
}

}  // namespace

// Widening the unsigned limit keeps it from going negative, which SQLite would take as no limit; 0
// gives no rows.
Result<std::vector<ActivityRow>> query_recent_activity(Ledger& ledger, std::uint32_t limit) {
  return read_activity(ledger,
                       "SELECT id, folder_reference, kind, file_name, detail, creation_reference, at\n"
                       "                 FROM activity ORDER BY id DESC LIMIT ?1",
                       {static_cast<std::int64_t>(limit)});
}

// The limit keeps the newest rows, not those next after `after`: with ids 11 to 15, after 10 and
// limit 2, it gives 15 and 14.
Result<std::vector<ActivityRow>> query_activity_after(Ledger& ledger, std::int64_t after, std::uint32_t limit) {
  return read_activity(ledger,
                       "SELECT id, folder_reference, kind, file_name, detail, creation_reference, at\n"
                       "                 FROM activity WHERE id > ?2 ORDER BY id DESC LIMIT ?1",
                       {static_cast<std::int64_t>(limit), after});
}

// Turns the queries' newest-first order into oldest first. Rows not yet inserted all have id 0, so
// they come first, in the order given.
std::vector<ActivityRow> sort_activity_rows(std::vector<ActivityRow> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ActivityRow& a, const ActivityRow& b) { return a.id < b.id; });
  return rows;
}

std::string activity_item_to_json(const ActivityRow& row) {
  nlohmann::ordered_json item;
  item["id"] = row.id;
  item["folderReference"] = row.folder_reference;
  item["kind"] = row.kind;
  item["fileName"] = row.file_name;
  // An absent text is written as null, so the member is still there for the consumer.
  item["detail"] = row.detail ? nlohmann::ordered_json(*row.detail) : nlohmann::ordered_json(nullptr);
  item["creationReference"] =
      row.creation_reference ? nlohmann::ordered_json(*row.creation_reference) : nlohmann::ordered_json(nullptr);
  item["at"] = row.at;
  // Texts come from file names, which need not be valid UTF-8: replace, never throw.
  return item.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tessaran::sync
