/*
 * Runs ledger SQL inside one transaction: begin opens it, prepare compiles a statement and returns
 * its index, and run or read_each rebinds and steps that statement for each call until commit. The
 * connection is held by pointer, so it must outlive the batch.
 */
#include "sync/reconcile/ledger_steps.h"

#include <sqlite3.h>

namespace tessaran::sync {

Result<StatementBatch> StatementBatch::begin(sqlite::Connection& conn) {
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return fail(std::move(tx.error()));
  return StatementBatch(conn, std::move(*tx));
}

Result<std::size_t> StatementBatch::prepare(std::string_view sql) {
  auto stmt = conn_->prepare(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  // Callers get an index because growing the vector can move the statements; the first prepare
  // gives 0, the second 1.
  statements_.push_back(std::move(*stmt));
  return statements_.size() - 1;
}

Result<void> StatementBatch::rebind(sqlite::Statement& stmt, const sqlite::Params& params) {
  // SQLite refuses new bindings on a statement in mid-step, and a reset alone keeps the old
  // values, so both calls precede bind.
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
    // The cursor is still open here, so a visitor must not use this same statement index; rows
    // visited before a later failure stay delivered.
    visit(std::move(*entry));
  }
}

Result<void> StatementBatch::commit() {
  // Statements hold read cursors; they are reset before the commit.
  for (auto& stmt : statements_) sqlite3_reset(stmt.raw());
  return tx_.commit();
}

}  // namespace tessaran::sync
