#include "sync/reconcile/ledger_steps.h"

#include <sqlite3.h>

namespace tessaran::sync {

Result<LedgerEntry> read_ledger_entry(const sqlite::Statement& row) {
  LedgerEntry entry;
#define TESSARAN_READ(field, getter, index)            \
  {                                                    \
    auto value = sqlite::getter(row, index);           \
    if (!value) return fail(std::move(value.error())); \
    entry.field = std::move(*value);                   \
  }
  TESSARAN_READ(id, row_get_int, 0)
  TESSARAN_READ(folder_reference, row_get_text, 1)
  TESSARAN_READ(file_reference, row_get_optional_text, 2)
  TESSARAN_READ(creation_sqid, row_get_optional_text, 3)
  TESSARAN_READ(local_rel_path, row_get_optional_text, 4)
  TESSARAN_READ(size, row_get_optional_int, 5)
  TESSARAN_READ(mtime, row_get_optional_int, 6)
  TESSARAN_READ(content_hash, row_get_optional_text, 7)
  TESSARAN_READ(state, row_get_text, 8)
  TESSARAN_READ(missing_count, row_get_int, 9)
  TESSARAN_READ(last_seen_at, row_get_optional_int, 10)
  TESSARAN_READ(created_at, row_get_int, 11)
  TESSARAN_READ(updated_at, row_get_int, 12)
#undef TESSARAN_READ
  return entry;
}

Result<StatementBatch> StatementBatch::begin(sqlite::Connection& conn) {
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return fail(std::move(tx.error()));
  return StatementBatch(conn, std::move(*tx));
}

Result<std::size_t> StatementBatch::prepare(std::string_view sql) {
  auto stmt = conn_->prepare(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  statements_.push_back(std::move(*stmt));
  return statements_.size() - 1;
}

Result<void> StatementBatch::rebind(sqlite::Statement& stmt, const sqlite::Params& params) {
  sqlite3_reset(stmt.raw());
  sqlite3_clear_bindings(stmt.raw());
  return stmt.bind(params);
}

Result<std::int64_t> StatementBatch::run(std::size_t statement, const sqlite::Params& params) {
  sqlite::Statement& stmt = statements_.at(statement);
  if (auto bound = rebind(stmt, params); !bound) return fail(std::move(bound.error()));
  auto more = stmt.step();
  if (!more) return fail(std::move(more.error()));
  return conn_->changes();
}

Result<std::optional<LedgerEntry>> StatementBatch::read_one(std::size_t statement, const sqlite::Params& params) {
  sqlite::Statement& stmt = statements_.at(statement);
  if (auto bound = rebind(stmt, params); !bound) return fail(std::move(bound.error()));
  auto more = stmt.step();
  if (!more) return fail(std::move(more.error()));
  if (!*more) return std::optional<LedgerEntry>();
  auto entry = read_ledger_entry(stmt);
  if (!entry) return fail(std::move(entry.error()));
  return std::optional<LedgerEntry>(std::move(*entry));
}

Result<void> StatementBatch::read_each(std::size_t statement, const sqlite::Params& params,
                                       const std::function<void(LedgerEntry)>& visit) {
  sqlite::Statement& stmt = statements_.at(statement);
  if (auto bound = rebind(stmt, params); !bound) return fail(std::move(bound.error()));
  for (;;) {
    auto more = stmt.step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return {};
    auto entry = read_ledger_entry(stmt);
    if (!entry) return fail(std::move(entry.error()));
    visit(std::move(*entry));
  }
}

Result<void> StatementBatch::commit() {
  // Statements hold read cursors; they are reset before the commit.
  for (auto& stmt : statements_) sqlite3_reset(stmt.raw());
  return tx_.commit();
}

}  // namespace tessaran::sync
