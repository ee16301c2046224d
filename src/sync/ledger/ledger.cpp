#include "sync/ledger/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/app_dirs.h"
#include "base/clock.h"
#include "base/fs/file_system.h"
#include "base/log/log.h"
#include "base/log/shell_log_location.h"
#include "base/system_call.h"
#include "base/utf8.h"
#include "sync/ledger/ledger_entries.h"

namespace tessaran::sync {

namespace {

constexpr std::string_view kLedgerLogTarget = "tessaran_desktop_lib::sync::ledger";

// The tables as a fresh file gets them; the columns that later builds added come
// from the upgrade steps below, so old and new files end with one column order.
constexpr std::string_view kSchemaBatch = R"sql(
CREATE TABLE IF NOT EXISTS entries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  folder_reference TEXT NOT NULL,
  direction TEXT NOT NULL,
  file_reference TEXT,
  creation_sqid TEXT,
  family_uuid TEXT,
  local_rel_path TEXT,
  size INTEGER,
  mtime INTEGER,
  content_hash TEXT,
  state TEXT NOT NULL,
  missing_count INTEGER NOT NULL DEFAULT 0,
  last_seen_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_entries_folder ON entries(folder_reference);
CREATE INDEX IF NOT EXISTS idx_entries_hash ON entries(content_hash);
CREATE UNIQUE INDEX IF NOT EXISTS idx_entries_down ON entries(folder_reference, creation_sqid)
  WHERE direction = 'down' AND creation_sqid IS NOT NULL;
-- The downloads a run left reserved: the start-up's reset finds them without a scan.
CREATE INDEX IF NOT EXISTS idx_entries_in_progress ON entries(folder_reference)
  WHERE direction = 'down' AND state = 'in_progress';
CREATE TABLE IF NOT EXISTS activity (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  folder_reference TEXT NOT NULL,
  kind TEXT NOT NULL,
  file_name TEXT NOT NULL,
  detail TEXT,
  at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

Result<void> add_column_if_missing(sqlite::Connection& conn, std::string_view table, std::string_view column,
                                   std::string_view alter) {
  auto exists = ledger_column_exists(conn, table, column);
  if (!exists) return fail(std::move(exists.error()));
  if (*exists) return {};
  return conn.execute_batch(alter);
}

}  // namespace

std::shared_ptr<const CountedFolders> Ledger::counted_folders() const {
  std::lock_guard<std::mutex> lock(published_mutex_);
  return published_;
}

void Ledger::publish(sqlite::Connection& conn) {
  // Inside a transaction the figures are not committed yet; the next hold copies them.
  // Once stopped the copy's read would only meet the interrupt; what was copied stays.
  if (!keeps_counts_ || !conn.is_autocommit() || is_stopped()) return;
  const int changes = sqlite3_total_changes(conn.raw());
  if (changes == published_changes_) return;
  auto counted = read_counted_folders(conn);
  std::shared_ptr<const CountedFolders> fresh;
  if (counted) {
    fresh = std::make_shared<const CountedFolders>(std::move(*counted));
    published_changes_ = changes;
  } else {
    // Nothing stale stays: readers take the lock until a copy succeeds.
    log::warn(kLedgerLogTarget, "sync: could not copy the ledger's figures: {}", counted.error());
    published_changes_ = -1;
  }
  std::lock_guard<std::mutex> lock(published_mutex_);
  published_ = std::move(fresh);
}

LedgerConnection::LedgerConnection(Ledger& ledger, Ledger::Guard guard)
    : ledger_(&ledger), guard_(std::move(guard)), exceptions_at_entry_(std::uncaught_exceptions()) {}

LedgerConnection::LedgerConnection(LedgerConnection&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)),
      guard_(std::move(other.guard_)),
      exceptions_at_entry_(other.exceptions_at_entry_) {}

LedgerConnection::~LedgerConnection() {
  // A hold that unwinds poisons the lock; its half-done figures are not copied.
  if (ledger_ == nullptr || std::uncaught_exceptions() > exceptions_at_entry_) return;
  try {
    ledger_->publish(*guard_);
  } catch (const std::exception& error) {
    log::warn(kLedgerLogTarget, "sync: could not copy the ledger's figures: {}", error.what());
    std::lock_guard<std::mutex> lock(ledger_->published_mutex_);
    ledger_->published_.reset();
    ledger_->published_changes_ = -1;
  }
}

Ledger* LedgerSlot::get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ledger_.get();
}

Ledger* LedgerSlot::reader() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reader_.get();
}

Ledger& LedgerSlot::fill(std::unique_ptr<Ledger> fresh, std::unique_ptr<Ledger> reader) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ledger_) {
    ledger_ = std::move(fresh);
    reader_ = std::move(reader);
  }
  return *ledger_;
}

void LedgerSlot::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_.store(true);
  // A statement running now ends at once; later ones meet the progress check.
  for (const std::unique_ptr<Ledger>* held : {&ledger_, &reader_}) {
    if (*held && (*held)->raw_ != nullptr) sqlite3_interrupt((*held)->raw_);
  }
}

LedgerSlot::~LedgerSlot() {
  // Taken out under the slot's lock and closed outside it: a connection's lock is never
  // taken while the slot's is held (a reader of the slot may hold a connection).
  std::unique_ptr<Ledger> reader;
  std::unique_ptr<Ledger> ledger;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reader = std::move(reader_);
    ledger = std::move(ledger_);
  }
  // The reader goes first: its snapshot would keep the checkpoint from reaching the end of
  // the log.
  reader.reset();
  if (!ledger) return;
  // Nothing runs any more (the engine waited for its tasks): the stop's progress check and
  // a pending interrupt would end the checkpoint instead. A statement that starts while
  // none is active clears the interrupt.
  sqlite3_progress_handler(ledger->raw_, 0, nullptr, nullptr);
  struct Checkpoint {
    std::int64_t busy = 0;
    std::int64_t log_pages = 0;
    std::int64_t written = 0;
  };
  auto done = [&]() -> Result<Checkpoint> {
    auto conn = ledger->lock();
    if (!conn) return fail(std::string(kLedgerPoisoned));
    if (!(**conn).is_autocommit()) return fail("a transaction is still open");
    return sqlite::query_row<Checkpoint>(**conn, "PRAGMA wal_checkpoint(TRUNCATE)", {},
                                         [](const sqlite::Statement& row) -> Result<Checkpoint> {
                                           auto busy = row_get_int(row, 0);
                                           auto log_pages = row_get_int(row, 1);
                                           auto written = row_get_int(row, 2);
                                           if (!busy || !log_pages || !written)
                                             return fail("the checkpoint gave no figures");
                                           return Checkpoint{*busy, *log_pages, *written};
                                         });
  }();
  if (!done) {
    log::warn(kLedgerLogTarget,
              "sync: the ledger's last checkpoint failed; its latest rows stay in the -wal file until the next start: "
              "{}",
              done.error());
  } else if (done->log_pages < 0) {
    log::info(kLedgerLogTarget, "sync: the ledger closed (no write-ahead log)");
  } else if (done->busy != 0 || done->written < done->log_pages) {
    log::warn(kLedgerLogTarget,
              "sync: the ledger's last checkpoint was held up by another reader: {} of {} page(s) in the database "
              "file; the rest stay in the -wal file until the next start",
              done->written, done->log_pages);
  } else {
    log::info(kLedgerLogTarget, "sync: the ledger closed; every commit is in the database file");
  }
  ledger.reset();
}

bool is_ledger_stop_error(std::string_view error) {
  return error.find(kLedgerStopping) != std::string_view::npos || error.find("interrupted") != std::string_view::npos;
}

Result<std::filesystem::path> xdg_app_data_dir() { return app_dirs::app_data_dir(log::app_identifier()); }

Result<void> prepare_ledger_schema(sqlite::Connection& conn) {
  auto step = [&]() -> Result<void> {
    if (auto r = conn.execute_batch(kSchemaBatch); !r) return r;
    if (auto r = conn.execute_batch("DELETE FROM meta WHERE key LIKE 'folder:%:extid:%';"); !r) return r;
    if (auto r = add_column_if_missing(conn, "activity", "creation_reference",
                                       "ALTER TABLE activity ADD COLUMN creation_reference TEXT;");
        !r) {
      return r;
    }
    if (auto r = add_column_if_missing(conn, "entries", "ignore_reason",
                                       "ALTER TABLE entries ADD COLUMN ignore_reason TEXT;");
        !r) {
      return r;
    }
    auto rewritten =
        ledger_execute(conn,
                       "UPDATE entries SET ignore_reason = ?1 "
                       "WHERE direction = 'down' AND state = ?2 AND ignore_reason IN (?3, ?4, ?5)",
                       {"sync will check this file again after an update", "ignored",
                        "v1 only syncs image/video/audio/3D/design files", "this creation has no downloadable file",
                        "this 3D model has no downloadable file yet"});
    if (!rewritten) return fail(std::move(rewritten.error()));
    if (auto r = add_column_if_missing(conn, "entries", "external_id",
                                       "ALTER TABLE entries ADD COLUMN external_id INTEGER;");
        !r) {
      return r;
    }
    if (auto r = add_column_if_missing(conn, "entries", "moved_away_at",
                                       "ALTER TABLE entries ADD COLUMN moved_away_at INTEGER;");
        !r) {
      return r;
    }
    // A compile-time constant, never a runtime value.
    if (auto r = conn.execute_batch(fmt::format("PRAGMA user_version = {};", kLedgerSchemaVersion)); !r) return r;
    auto version_row = ledger_execute(conn,
                                      "INSERT INTO meta (key, value) VALUES ('schema_version', ?1) "
                                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                                      {std::to_string(kLedgerSchemaVersion)});
    if (!version_row) return fail(std::move(version_row.error()));
    return {};
  };
  auto version = sqlite::query_row<std::int64_t>(conn, "PRAGMA user_version", {},
                                                 [](const sqlite::Statement& row) { return row_get_int(row, 0); });
  if (!version) return fail("Could not migrate the sync ledger: " + version.error());
  if (*version > kLedgerSchemaVersion - 1) return {};
  // One transaction: one write to disk instead of one per statement (the start of the
  // program waits for this), and a migration that fails half-way leaves nothing behind.
  auto transaction = sqlite::Transaction::begin(conn);
  if (!transaction) return fail("Could not migrate the sync ledger: " + transaction.error());
  if (auto prepared = step(); !prepared) return fail("Could not migrate the sync ledger: " + prepared.error());
  if (auto committed = transaction->commit(); !committed) {
    return fail("Could not migrate the sync ledger: " + committed.error());
  }
  return {};
}

namespace {

// Every kStopCheckSteps steps of a statement: a stopped slot ends it (SQLITE_INTERRUPT).
constexpr int kStopCheckSteps = 1000;

int stop_check(void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; }

// Creates the file 0600 when missing; narrows it and its -wal and -shm files when wider.
Result<void> make_private_ledger_files(const std::filesystem::path& file) {
  struct stat before {};
  const auto found = sys::checked(::lstat(file.c_str(), &before));
  const bool is_new = !found && found.error() == std::errc::no_such_file_or_directory;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string path = file.string() + suffix;
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (*suffix == '\0' ? O_CREAT : 0);
    const auto opened = sys::checked(::open(path.c_str(), flags, 0600));
    if (!opened) {
      if (opened.error() == std::errc::no_such_file_or_directory && *suffix != '\0') continue;
      return fail(fmt::format("{}: {}", path, opened.error().message()));
    }
    const int fd = *opened;
    struct stat info {};
    const bool wide = ::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0;
    const auto narrowed = wide ? sys::checked(::fchmod(fd, 0600)) : sys::Outcome<int>(0);
    ::close(fd);
    if (!narrowed) return fail(fmt::format("{}: {}", path, narrowed.error().message()));
  }
  // SQLite syncs the folder for the log it makes, not for the database file: without this a
  // power cut could take the new file's name while the log that needs it stays.
  if (is_new) {
    if (auto synced = fs::real_file_system().sync_folder(file.parent_path()); !synced) {
      return fail(fmt::format("{}: {}", file.parent_path().string(), synced.error().message()));
    }
  }
  return {};
}

}  // namespace

Result<Ledger*> open_sync_ledger(LedgerSlot& slot, const AppDataResolver& app_data_dir) {
  if (Ledger* filled = slot.get()) return filled;
  if (slot.stopped()) return fail(std::string(kLedgerStopping));

  auto folder = app_data_dir();
  if (!folder) return fail("Could not resolve the app data directory: " + folder.error());
  const std::filesystem::path file = *folder / kLedgerFileName;
  std::lock_guard<std::mutex> opening(slot.open_mutex_);
  if (Ledger* filled = slot.get()) return filled;
  if (slot.stopped()) return fail(std::string(kLedgerStopping));
  // Private, like every other file of the app-data folder.
  if (auto made = fs::make_folders(fs::real_file_system(), file.parent_path(), 0700); !made) {
    return fail("Could not create the app data directory: " + made.error().message());
  }

  // File names, paths and hashes: 0600. SQLite gives the -wal and -shm files the mode of
  // the database file, so that file is made (or narrowed) first.
  if (auto made = make_private_ledger_files(file); !made)
    return fail("Could not open the sync ledger: " + made.error());

  const auto stoppable = [&slot](sqlite::Connection conn) {
    sqlite3* raw = conn.raw();
    // The flag lives in the slot, which outlives the connections it keeps.
    sqlite3_progress_handler(raw, kStopCheckSteps, stop_check,
                             const_cast<void*>(static_cast<const void*>(&slot.stopped_)));  // NOLINT
    auto ledger = std::make_unique<Ledger>(std::move(conn));
    ledger->raw_ = raw;
    ledger->stopped_ = &slot.stopped_;
    return ledger;
  };
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
#ifdef SQLITE_OPEN_EXRESCODE
  const bool exrescode_flag = sqlite3_libversion_number() >= 3037000;
  if (exrescode_flag) flags |= SQLITE_OPEN_EXRESCODE;
#else
  const bool exrescode_flag = false;
#endif
  auto conn = sqlite::Connection::open(file, flags);
  if (!conn) return fail("Could not open the sync ledger: " + conn.error());
  if (!exrescode_flag) sqlite3_extended_result_codes(conn->raw(), 1);
  if (auto timeout = conn->set_busy_timeout(kLedgerBusyTimeoutMs); !timeout) {
    return fail("Could not open the sync ledger: " + timeout.error());
  }
  // A file system without shared memory keeps its old journal; that only costs speed.
  auto journal = sqlite::query_row<std::string>(*conn, "PRAGMA journal_mode='WAL'", {},
                                                [](const sqlite::Statement& row) { return row_get_text(row, 0); });
  const bool wal = journal && utf8::to_ascii_lowercase(*journal) == "wal";
  // In WAL a commit need not wait for the disk: a killed program loses nothing and a
  // power cut only the last commits, never the file's consistency. A sync writes a few
  // rows for every file, so each commit's fsync would otherwise cost more than the file.
  // The rows that stand for a creation in the project are written with
  // ledger_execute_durably: their loss would upload the file a second time.
  if (wal) (void)conn->execute_batch("PRAGMA synchronous=NORMAL");

  if (auto prepared = prepare_ledger_schema(*conn); !prepared) return fail(std::move(prepared.error()));
  auto counts_kept = keep_link_counts(*conn);
  if (!counts_kept) return fail(std::move(counts_kept.error()));
  // Without a reader every read takes the writer's lock, as before; that only costs waiting.
  std::unique_ptr<Ledger> reader;
  if (wal) {
    auto opened =
        sqlite::Connection::open(file, (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY);
    if (opened && !exrescode_flag) sqlite3_extended_result_codes(opened->raw(), 1);
    if (opened && opened->set_busy_timeout(kLedgerBusyTimeoutMs)) {
      reader = stoppable(std::move(*opened));
    } else {
      log::warn(kLedgerLogTarget, "sync: the ledger's reader did not open; reads share the writer: {}",
                opened ? std::string("no busy timeout") : opened.error());
    }
  }
  auto writer = stoppable(std::move(*conn));
  writer->keeps_counts_ = *counts_kept;
  return &slot.fill(std::move(writer), std::move(reader));
}

Result<LedgerConnection> sync_ledger_connection(Ledger& ledger) {
  if (ledger.is_stopped()) return fail(std::string(kLedgerStopping));
  auto guard = ledger.lock();
  if (!guard) return fail(std::string(kLedgerPoisoned));
  // Checked again once held: a stop that came while this waited gives no hold either.
  if (ledger.is_stopped()) return fail(std::string(kLedgerStopping));
  return LedgerConnection(ledger, std::move(*guard));
}

std::optional<LedgerConnection> try_sync_ledger_connection(Ledger& ledger) {
  if (ledger.is_stopped()) return std::nullopt;
  auto guard = ledger.try_lock();
  if (!guard || ledger.is_stopped()) return std::nullopt;
  return LedgerConnection(ledger, std::move(*guard));
}

Result<std::int64_t> ledger_execute(sqlite::Connection& conn, std::string_view sql, const Params& params) {
  return sqlite::execute(conn, sql, params);
}

Result<std::int64_t> ledger_execute_durably(sqlite::Connection& conn, std::string_view sql, const Params& params) {
  // Inside a transaction its commit decides; the mode cannot change there.
  if (!conn.is_autocommit()) return sqlite::execute(conn, sql, params);
  auto mode = sqlite::query_row<std::int64_t>(conn, "PRAGMA synchronous", {},
                                              [](const sqlite::Statement& row) { return row_get_int(row, 0); });
  // FULL (2) or EXTRA (3) already syncs every commit.
  if (!mode || *mode >= 2) return sqlite::execute(conn, sql, params);
  if (auto full = conn.execute_batch("PRAGMA synchronous=FULL"); !full) return fail(std::move(full.error()));
  // Under FULL the commit syncs the log, and with it every commit before it.
  auto changed = sqlite::execute(conn, sql, params);
  (void)conn.execute_batch(fmt::format("PRAGMA synchronous={}", *mode));
  return changed;
}

Result<bool> ledger_column_exists(sqlite::Connection& conn, std::string_view table, std::string_view column) {
  // The table name is bound, never spliced into the text.
  auto stmt = conn.prepare("SELECT name FROM pragma_table_info(?1)");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind({table}); !bound) return fail(std::move(bound.error()));
  for (;;) {
    auto more = stmt->step();
    if (!more || !*more) return false;
    auto name = row_get_text(*stmt, 0);
    if (name && *name == column) return true;
  }
}

std::int64_t unix_now_secs() {
  const std::int64_t now = ::tessaran::unix_now_secs();
  return now > 0 ? now : 0;
}

}  // namespace tessaran::sync
