/*
 * Turns SQLite handles into owning objects and SQLite failures into Result texts. A connection
 * lends out prepared statements: fresh ones are finalized on release, cached ones are reset and
 * marked free again. A statement is bound, stepped row by row and read through the row_get
 * functions, which check index and storage class before they touch a value. It borrows the
 * connection's handle and, when cached, a flag inside the cache, so it must be gone before the
 * connection closes. A transaction only points to its connection and works through BEGIN, COMMIT
 * and ROLLBACK batches.
 */
#include "base/sqlite/sqlite.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

namespace tessaran::sqlite {

namespace {

std::atomic<int> live_connections{0};

// A later call on the same connection may replace SQLite's text, so it is copied at once. A null
// handle gives the fallback.
std::string message_of(sqlite3* db) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  return text != nullptr ? std::string(text) : std::string("unknown SQLite error");
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_NULL:
      return "Null";
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    default:
      return "Blob";
  }
}

// Accepts well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF. C0, C1
// and F5 to FF cannot start a sequence. An empty text is valid.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Eight ASCII bytes at a time: most texts of the ledger are plain ASCII.
    if (text.size() - i >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra and must lie inside the text: for E2 82 alone,
    // 0 + 2 >= 2 refuses it before a read past the end.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      code = (code << 6) | (cc & 0x3F);
    }
    // The lead byte does not rule out every bad form: E0 80 80 decodes to 0, an overlong form, and
    // ED A0 80 decodes to the surrogate 0xD800.
    if ((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (extra == 3 && (code < 0x10000 || code > 0x10FFFF))) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// Checks the index and the storage class; gives the class found.
Result<int> checked_type(const Statement& row, int index, std::initializer_list<int> accepted) {
  if (index < 0 || index >= row.column_count()) return fail(fmt::format("Invalid column index: {}", index));
  // The type is asked before the value is fetched, since sqlite3_column_text may convert the
  // value. Nothing is converted for the caller: an integer read as text is refused.
  const int type = sqlite3_column_type(row.raw(), index);
  for (int ok : accepted) {
    if (type == ok) return type;
  }
  const char* name = sqlite3_column_name(row.raw(), index);
  return fail(fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(type), index,
                          name != nullptr ? name : ""));
}

Result<std::string_view> read_text_view(const Statement& row, int index) {
  // The text call comes first, as it settles the UTF-8 form whose byte count sqlite3_column_bytes
  // then gives. A null pointer is read as an empty text.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row.raw(), index));
  const int length = sqlite3_column_bytes(row.raw(), index);
  const std::string_view text = bytes != nullptr ? std::string_view(bytes, static_cast<std::size_t>(length)) : "";
  if (!valid_utf8(text)) return fail(fmt::format("Conversion error from type Text at index: {}, invalid utf-8", index));
  return text;
}

Result<std::string> read_text(const Statement& row, int index) {
  auto text = read_text_view(row, index);
  if (!text) return fail(std::move(text.error()));
  return std::string(*text);
}

}  // namespace

// ---- Statement

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    in_use_ = std::exchange(other.in_use_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  if (in_use_ != nullptr) {
    // Back to the cache: ready to run again, holding no copies of old values.
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps the bindings, so they need a call of their own. Without the reset,
    // SQLite would refuse the next bind.
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  in_use_ = nullptr;
}

// This is the largest parameter number, not a count of places: SQL that uses only ?3 needs three
// values.
int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }
int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// Must come before the first step, as SQLite refuses to bind a statement that is being stepped.
// The value at position i goes to parameter i + 1, since SQLite counts from 1.
Result<void> Statement::bind(const Params& params) {
  const int needed = parameter_count();
  if (static_cast<int>(params.size()) != needed) {
    return fail(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", params.size(), needed));
  }
  for (int i = 0; i < needed; ++i) {
    const auto& value = params[static_cast<std::size_t>(i)].get();
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(value)) {
      rc = sqlite3_bind_null(stmt_, i + 1);
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
      rc = sqlite3_bind_int64(stmt_, i + 1, *number);
    } else {
      const auto& text = std::get<std::string>(value);
      // SQLITE_TRANSIENT makes SQLite take its own copy, so params may be gone by the time step
      // runs.
      rc = sqlite3_bind_text64(stmt_, i + 1, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return fail(message_of(db_));
  }
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(message_of(db_));
}

// ---- Connection

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  const std::string& text = path.native();
  // SQLite takes a C string and would stop at the first nul, opening a file under a shortened
  // name.
  if (auto nul = text.find('\0'); nul != std::string::npos) {
    return fail(fmt::format("nul byte found in provided data at position: {}", nul));
  }
  if (!valid_utf8(text)) return fail(fmt::format("Invalid path: {}", text));
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(text.c_str(), &db, flags, nullptr);
  // A failed open usually still hands out a handle. Its message has to be read before the handle
  // is closed; closing a null one does nothing.
  if (rc != SQLITE_OK) {
    std::string message = message_of(db);
    // The low byte holds the primary code, so extended codes match too: SQLITE_CANTOPEN_ISDIR is
    // 526, and 526 & 0xFF is 14.
    if ((rc & 0xFF) == SQLITE_CANTOPEN) message = fmt::format("{}: {}", message, text);
    sqlite3_close_v2(db);
    return fail(std::move(message));
  }
  live_connections.fetch_add(1);
  return Connection(db);
}

// Statements prepared once per text; a statement is lent out to one user at a time.
struct Connection::Cache {
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  // Texts built at run time must not grow it without end.
  static constexpr std::size_t kMaxEntries = 64;
  // Lent statements point at in_use inside an entry. Map nodes stay put when the table grows, and
  // entries go only when the connection closes, so those pointers hold.
  std::unordered_map<std::string, Entry> entries;
};

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<Cache>()) {}

// The cache stays where it is on the heap, so the flags of lent statements survive the move. The
// source is left closed.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

// Cached statements go before the handle, because close_v2 would otherwise keep the database alive
// until they are finalized. The null check lowers the count once per opened handle.
void Connection::close() {
  if (db_ == nullptr) return;
  if (cache_) {
    for (auto& [sql, entry] : cache_->entries) sqlite3_finalize(entry.stmt);
    cache_.reset();
  }
  // Every statement is finalized by its owner first, so close_v2 frees at once;
  // a failure here has nobody left to tell.
  sqlite3_close_v2(db_);
  db_ = nullptr;
  live_connections.fetch_sub(1);
}

int Connection::live_count() { return live_connections.load(); }

Result<void> Connection::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return fail(message_of(db_));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK) {
    return fail(message_of(db_));
  }
  Statement stmt(db_, raw);
  if (raw == nullptr) return fail(std::string("SQL text holds no statement"));
  // Whatever follows must be only white space or comments: prepare it to see.
  const char* end = sql.data() + sql.size();
  if (tail != nullptr && tail < end) {
    sqlite3_stmt* second = nullptr;
    // A compile error in the tail also counts as more text: garbage after the semicolon is
    // refused, a comment is not.
    const int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &second, nullptr);
    const bool more = rc != SQLITE_OK || second != nullptr;
    if (second != nullptr) sqlite3_finalize(second);
    if (more) return fail(std::string("Multiple statements provided"));
  }
  return stmt;
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  if (!cache_) return prepare(sql);
  const std::string key(sql);
  if (auto found = cache_->entries.find(key); found != cache_->entries.end()) {
    // In use further up the stack (a query still stepping): a statement of its own.
    if (found->second.in_use) return prepare(sql);
    found->second.in_use = true;
    return Statement(db_, found->second.stmt, &found->second.in_use);
  }
  auto fresh = prepare(sql);
  // A full cache evicts nothing: a 65th distinct text is prepared anew on each call and finalized
  // by its Statement.
  if (!fresh || cache_->entries.size() >= Cache::kMaxEntries) return fresh;
  // Taking stmt_ out of fresh hands ownership to the map; left in place, fresh would finalize the
  // statement the cache now holds.
  auto entry = cache_->entries.emplace(key, Cache::Entry{std::exchange(fresh->stmt_, nullptr), true}).first;
  return Statement(db_, entry->second.stmt, &entry->second.in_use);
}

// Each statement is prepared only after the one before has run, so an INSERT can use a table
// created earlier in the batch. A failure does not undo what already ran.
Result<void> Connection::execute_batch(std::string_view sql) {
  const char* cursor = sql.data();
  const char* end = sql.data() + sql.size();
  while (cursor < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, cursor, static_cast<int>(end - cursor), &raw, &tail) != SQLITE_OK) {
      return fail(message_of(db_));
    }
    if (raw == nullptr) break;  // only white space or comments were left
    Statement stmt(db_, raw);
    for (;;) {
      auto more = stmt.step();
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
    }
    cursor = tail;
  }
  return {};
}

// Counts the rows of the latest INSERT, UPDATE or DELETE; other statements leave the number as it
// was.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::is_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

// ---- free functions

Result<std::int64_t> execute(Connection& conn, std::string_view sql, const Params& params) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind(params); !bound) return fail(std::move(bound.error()));
  auto more = stmt->step();
  if (!more) return fail(std::move(more.error()));
  if (*more) return fail(std::string("Execute returned results - did you mean to call query?"));
  return conn.changes();
}

Result<std::string> row_get_text(const Statement& row, int index) {
  auto type = checked_type(row, index, {SQLITE_TEXT});
  if (!type) return fail(std::move(type.error()));
  return read_text(row, index);
}

Result<std::optional<std::string>> row_get_optional_text(const Statement& row, int index) {
  auto type = checked_type(row, index, {SQLITE_TEXT, SQLITE_NULL});
  if (!type) return fail(std::move(type.error()));
  // NULL becomes an empty optional, which stays distinct from an empty text.
  if (*type == SQLITE_NULL) return std::optional<std::string>();
  auto text = read_text(row, index);
  if (!text) return fail(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

Result<std::string_view> row_get_text_view(const Statement& row, int index) {
  auto type = checked_type(row, index, {SQLITE_TEXT});
  if (!type) return fail(std::move(type.error()));
  return read_text_view(row, index);
}

Result<std::optional<std::string_view>> row_get_optional_text_view(const Statement& row, int index) {
  auto type = checked_type(row, index, {SQLITE_TEXT, SQLITE_NULL});
  if (!type) return fail(std::move(type.error()));
  if (*type == SQLITE_NULL) return std::optional<std::string_view>();
  auto text = read_text_view(row, index);
  if (!text) return fail(std::move(text.error()));
  return std::optional<std::string_view>(*text);
}

Result<std::int64_t> row_get_int(const Statement& row, int index) {
  auto type = checked_type(row, index, {SQLITE_INTEGER});
  if (!type) return fail(std::move(type.error()));
  return static_cast<std::int64_t>(sqlite3_column_int64(row.raw(), index));
}

Result<std::optional<std::int64_t>> row_get_optional_int(const Statement& row, int index) {
  auto type = checked_type(row, index, {SQLITE_INTEGER, SQLITE_NULL});
  if (!type) return fail(std::move(type.error()));
  if (*type == SQLITE_NULL) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(sqlite3_column_int64(row.raw(), index));
}

// ---- Transaction

Result<Transaction> Transaction::begin(Connection& conn) {
  // DEFERRED takes no lock yet, so a busy error can surface in a later statement instead. The
  // connection must stay in place meanwhile, as only its address is kept.
  if (auto begun = conn.execute_batch("BEGIN DEFERRED"); !begun) return fail(std::move(begun.error()));
  return Transaction(&conn);
}

Transaction::~Transaction() { rollback_if_open(); }

void Transaction::rollback_if_open() {
  // Some errors, such as a full disk, can make SQLite roll back by itself; autocommit is then on
  // again and a ROLLBACK would fail.
  if (conn_ != nullptr && !conn_->is_autocommit()) {
    // Nothing useful can be done when the rollback itself fails.
    (void)conn_->execute_batch("ROLLBACK");
  }
  conn_ = nullptr;
}

Result<void> Transaction::commit() {
  if (conn_ == nullptr) return fail(std::string("the transaction is already finished"));
  if (auto committed = conn_->execute_batch("COMMIT"); !committed) {
    // A COMMIT that fails as busy leaves the transaction open, so it is ended here. The commit's
    // error text is already copied and stays unchanged.
    rollback_if_open();
    return fail(std::move(committed.error()));
  }
  // Makes the destructor do nothing and a second commit fail.
  conn_ = nullptr;
  return {};
}

}  // namespace tessaran::sqlite
