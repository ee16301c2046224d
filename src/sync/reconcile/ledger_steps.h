#pragma once

// Many small statements on a held ledger connection in one transaction, each
// prepared once: the per-row loops of reconciliation. A failure keeps what ran
// before it once the caller commits.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sqlite/sqlite.h"
#include "sync/ledger/ledger_entries.h"

namespace tessaran::sync {

class StatementBatch {
 public:
  [[nodiscard]] static Result<StatementBatch> begin(sqlite::Connection& conn);
  StatementBatch(StatementBatch&&) noexcept = default;
  StatementBatch& operator=(StatementBatch&&) = delete;

  [[nodiscard]] Result<std::size_t> prepare(std::string_view sql);
  // Runs a statement that yields no row; gives the rows it changed.
  [[nodiscard]] Result<std::int64_t> run(std::size_t statement, const sqlite::Params& params);
  // Hands each row of a statement yielding kLedgerEntryColumns to `visit`.
  [[nodiscard]] Result<void> read_each(std::size_t statement, const sqlite::Params& params,
                                       const std::function<void(LedgerEntry)>& visit);
  [[nodiscard]] Result<void> commit();

 private:
  StatementBatch(sqlite::Connection& conn, sqlite::Transaction tx) : conn_(&conn), tx_(std::move(tx)) {}
  Result<void> rebind(sqlite::Statement& stmt, const sqlite::Params& params);

  sqlite::Connection* conn_;
  sqlite::Transaction tx_;
  std::vector<sqlite::Statement> statements_;
};

}  // namespace tessaran::sync
