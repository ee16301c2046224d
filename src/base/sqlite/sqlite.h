#pragma once

// A thin RAII layer over the SQLite C API: a connection, one prepared statement
// at a time with numbered parameters, typed column readers, batches and a
// transaction that rolls back unless committed. Every failure is a Result whose
// text is SQLite's own message (or one of the texts below).
//
//   auto conn = sqlite::Connection::open(path, flags);
//   auto changed = sqlite::execute(*conn, "DELETE FROM t WHERE k = ?1", {key});
//   auto stmt = conn->prepare("SELECT v FROM t WHERE k = ?1");
//   stmt->bind({key}); while (*stmt->step()) use(sqlite::row_get_text(*stmt, 0));

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tessaran::sqlite {

// One bound value: NULL, a signed 64-bit integer or a UTF-8 text.
class Value {
 public:
  Value(std::nullptr_t) {}                            // NOLINT: implicit on purpose
  Value(std::nullopt_t) {}                            // NOLINT
  Value(std::int64_t v) : v_(v) {}                    // NOLINT
  Value(int v) : v_(static_cast<std::int64_t>(v)) {}  // NOLINT
  Value(std::string v) : v_(std::move(v)) {}          // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}   // NOLINT
  Value(const char* v) : v_(std::string(v)) {}        // NOLINT
  Value(const std::optional<std::string>& v) {        // NOLINT
    if (v) v_ = *v;
  }
  Value(const std::optional<std::int64_t>& v) {  // NOLINT
    if (v) v_ = *v;
  }
  const std::variant<std::monostate, std::int64_t, std::string>& get() const { return v_; }

 private:
  std::variant<std::monostate, std::int64_t, std::string> v_;
};

using Params = std::vector<Value>;

class Connection;

// A prepared statement, finalized when the object goes (one from the connection's
// cache is reset and handed back instead).
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds ?1, ?2, … in order; refuses a count other than the statement's
  // ("Wrong number of parameters passed to query. Got {}, needed {}").
  [[nodiscard]] Result<void> bind(const Params& params);
  // true: a row is ready for the readers; false: the statement ran to its end.
  [[nodiscard]] Result<bool> step();
  int parameter_count() const;
  int column_count() const;
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* in_use = nullptr) : db_(db), stmt_(stmt), in_use_(in_use) {}
  void release();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;  // set for a statement of the cache
};

// One open database connection, closed when the object goes.
class Connection {
 public:
  // Opens `path` (passed as UTF-8) with the given SQLITE_OPEN_* flags. When
  // SQLite cannot open the file, its message is followed by ": " and the path.
  [[nodiscard]] static Result<Connection> open(const std::filesystem::path& path, int flags);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const { return db_ != nullptr; }
  [[nodiscard]] Result<void> set_busy_timeout(int milliseconds);
  // Exactly one statement; a second one in the text is refused ("Multiple statements provided").
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  // The same, reusing the statement prepared for the same text earlier (while it is
  // not in use); execute, query_row and query_rows go through it.
  [[nodiscard]] Result<Statement> prepare_cached(std::string_view sql);
  // One or more statements run in turn, stopping at the first failure; rows are ignored.
  [[nodiscard]] Result<void> execute_batch(std::string_view sql);
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // False while a transaction is open.
  bool is_autocommit() const;
  sqlite3* raw() const { return db_; }

  // Connections of this process that are open right now (for tests of the
  // one-connection rule).
  static int live_count();

 private:
  struct Cache;
  explicit Connection(sqlite3* db);
  void close();
  sqlite3* db_ = nullptr;
  std::unique_ptr<Cache> cache_;
};

// Prepares, binds, steps once and finalizes a statement that yields no row;
// gives the number of rows it changed.
[[nodiscard]] Result<std::int64_t> execute(Connection& conn, std::string_view sql, const Params& params);

// Column readers on the current row. Each checks the index ("Invalid column
// index: {}") and the storage class ("Invalid column type {} at index: {}, name: {}").
[[nodiscard]] Result<std::string> row_get_text(const Statement& row, int index);
[[nodiscard]] Result<std::optional<std::string>> row_get_optional_text(const Statement& row, int index);
[[nodiscard]] Result<std::int64_t> row_get_int(const Statement& row, int index);
[[nodiscard]] Result<std::optional<std::int64_t>> row_get_optional_int(const Statement& row, int index);
// The same checks without a copy: the view lasts until the statement steps or resets.
[[nodiscard]] Result<std::string_view> row_get_text_view(const Statement& row, int index);
[[nodiscard]] Result<std::optional<std::string_view>> row_get_optional_text_view(const Statement& row, int index);

// Runs a query and reads every row with `read`; the first error ends it and no
// partial list is returned. `read` gives Result<T>.
template <class T, class Read>
[[nodiscard]] Result<std::vector<T>> query_rows(Connection& conn, std::string_view sql, const Params& params,
                                                Read&& read) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind(params); !bound) return fail(std::move(bound.error()));
  std::vector<T> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return rows;
    Result<T> row = read(static_cast<const Statement&>(*stmt));
    if (!row) return fail(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
}

// "Query returned no rows" when there is none; only the first row is read.
inline constexpr std::string_view kNoRows = "Query returned no rows";

template <class T, class Read>
[[nodiscard]] Result<T> query_row(Connection& conn, std::string_view sql, const Params& params, Read&& read) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind(params); !bound) return fail(std::move(bound.error()));
  auto more = stmt->step();
  if (!more) return fail(std::move(more.error()));
  if (!*more) return fail(std::string(kNoRows));
  return read(static_cast<const Statement&>(*stmt));
}

// A transaction begun with "BEGIN DEFERRED". Given up without commit(), it is
// rolled back if the connection is still inside it (the rollback's own failure
// is ignored). A failed "COMMIT" is followed by "ROLLBACK" and gives the commit's error.
class Transaction {
 public:
  [[nodiscard]] static Result<Transaction> begin(Connection& conn);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  [[nodiscard]] Result<void> commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  void rollback_if_open();
  Connection* conn_;
};

}  // namespace tessaran::sqlite
