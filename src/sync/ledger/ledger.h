#pragma once

// The sync ledger: one SQLite file, "sync-ledger.sqlite" in the application-data
// folder, holding the entries the sync moved, its activity feed and a few named
// values. One connection per run, opened lazily into a once-filled slot and used
// under one exclusive, non-re-entrant lock that is held for one operation only.
// Beside it, in WAL mode, a read-only connection for the quick reads pages make (the
// activity feed, one entry): a WAL reader never waits for the writer, so those reads
// never wait for a long write or count that holds the writer's lock. The folders'
// figures, which only the writer keeps, are copied out whenever a hold that changed
// something lets go, so a page reads them without the lock too.
//
//   auto ledger = open_sync_ledger(engine.ledger_slot, xdg_app_data_dir);
//   if (!ledger) return fail(ledger.error());
//   auto conn = sync_ledger_connection(**ledger);
//   if (!conn) return fail(conn.error());
//   auto changed = ledger_execute(**conn, "DELETE FROM activity WHERE id = ?1", {id});

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/folder_syncs.h"
#include "base/guarded.h"
#include "base/result.h"
#include "base/sqlite/sqlite.h"

namespace tessaran::sync {

inline constexpr std::string_view kLedgerFileName = "sync-ledger.sqlite";
inline constexpr std::int64_t kLedgerSchemaVersion = 7;
inline constexpr int kLedgerBusyTimeoutMs = 5000;
inline constexpr std::string_view kLedgerPoisoned = "the sync ledger connection lock was poisoned";
// What a ledger hold or statement gives once its slot stops: the sync is ending, not failing.
inline constexpr std::string_view kLedgerStopping = "the sync is stopping";

// The four figures of one state event, kept per folder as rows change (see keep_link_counts).
struct LinkCounts {
  std::int64_t synced_bytes = 0;      // as sum_synced_bytes
  std::int64_t failed_downloads = 0;  // down entries in the state failed
  std::int64_t evicted_entries = 0;   // as count_evicted_entries
  std::int64_t pending_uploads = 0;   // the rows query_pending_uploads lists
  bool operator==(const LinkCounts&) const = default;
};
// Folder -> its figures, for the folders counted whole.
using CountedFolders = std::map<std::string, LinkCounts, std::less<>>;

class LedgerSlot;
class LedgerConnection;

// The ledger lock, owning the one connection. It is only taken through
// sync_ledger_connection, which copies the kept figures out when the hold ends.
class Ledger : private Guarded<sqlite::Connection> {
 public:
  using Guarded<sqlite::Connection>::Guarded;
  using Guarded<sqlite::Connection>::Guard;
  using Guarded<sqlite::Connection>::is_poisoned;
  using Guarded<sqlite::Connection>::poison_for_test;

  // The figures of the folders counted whole, as the last hold that changed the
  // connection left them: a committed state, read without the lock. nullptr when the
  // connection keeps no figures or the last copy failed.
  std::shared_ptr<const CountedFolders> counted_folders() const;

  // The names the downloads placed, synced in batches, each download's "done" row written
  // after its folder's sync (a row on disk before its name would outlive a power cut that
  // took the file). Gone with the ledger: rows never written stay in progress, and the next
  // start finds their files by content.
  fs::FolderSyncs& placed_names() { return placed_names_; }

 private:
  friend class LedgerConnection;
  friend class LedgerSlot;
  friend Result<Ledger*> open_sync_ledger(LedgerSlot&, const std::function<Result<std::filesystem::path>()>&);
  friend Result<LedgerConnection> sync_ledger_connection(Ledger&);
  friend std::optional<LedgerConnection> try_sync_ledger_connection(Ledger&);
  void publish(sqlite::Connection& conn);
  bool is_stopped() const { return stopped_ != nullptr && stopped_->load(); }

  bool keeps_counts_ = false;                   // set before the ledger is shared
  const std::atomic<bool>* stopped_ = nullptr;  // the slot's, set before the ledger is shared
  sqlite3* raw_ = nullptr;                      // the connection, for an interrupt from any thread
  int published_changes_ = -1;                  // under the lock
  mutable std::mutex published_mutex_;
  std::shared_ptr<const CountedFolders> published_;  // guarded by published_mutex_
  fs::FolderSyncs placed_names_;
};

// A hold of the ledger lock: the connection is exclusive until it goes.
class LedgerConnection {
 public:
  LedgerConnection(Ledger& ledger, Ledger::Guard guard);
  LedgerConnection(LedgerConnection&& other) noexcept;
  LedgerConnection& operator=(LedgerConnection&&) = delete;
  LedgerConnection(const LedgerConnection&) = delete;
  LedgerConnection& operator=(const LedgerConnection&) = delete;
  // Copies the kept figures out when this hold changed them and left no transaction open.
  ~LedgerConnection();

  sqlite::Connection& operator*() const { return *guard_; }
  sqlite::Connection* operator->() const { return &*guard_; }

 private:
  Ledger* ledger_;
  Ledger::Guard guard_;
  int exceptions_at_entry_;
};
using sqlite::Params;

// The engine's ledger slot: empty at start, filled at most once, never emptied.
class LedgerSlot {
 public:
  LedgerSlot() = default;
  // Closes the reader, then the writer with a last checkpoint, so that the database file
  // holds every commit without its -wal (a copy of the file alone is a whole backup).
  ~LedgerSlot();
  LedgerSlot(const LedgerSlot&) = delete;
  LedgerSlot& operator=(const LedgerSlot&) = delete;

  // The stored ledger, or nullptr while the slot is empty.
  Ledger* get() const;
  // The read-only connection: nullptr while the slot is empty or when the file is not in
  // WAL mode (a reader there would wait for the writer). For short reads only.
  Ledger* reader() const;
  // Stores `fresh` (and its reader) unless the slot was filled meanwhile, in which case
  // both are dropped. Gives the stored ledger.
  Ledger& fill(std::unique_ptr<Ledger> fresh, std::unique_ptr<Ledger> reader = nullptr);
  // From now on nothing opens, no hold is given and every statement of the slot's
  // connections, running or to come, ends with kLedgerStopping (an interrupted write
  // rolls back as any failed one does). For the end of the engine.
  void stop();
  bool stopped() const { return stopped_.load(); }

 private:
  friend Result<Ledger*> open_sync_ledger(LedgerSlot&, const std::function<Result<std::filesystem::path>()>&);
  mutable std::mutex mutex_;
  // Serialises opening, so two first callers never prepare the schema side by side
  // on two connections (their column checks and ALTERs would race).
  std::mutex open_mutex_;
  std::unique_ptr<Ledger> ledger_;  // guarded by mutex_
  std::unique_ptr<Ledger> reader_;  // guarded by mutex_
  std::atomic<bool> stopped_{false};
};

// True for the failure of a ledger step that a stop ended (kLedgerStopping or SQLite's
// "interrupted"): no fault of the ledger, nothing to show.
bool is_ledger_stop_error(std::string_view error);

// Gives the application-data folder (the path resolver's answer).
using AppDataResolver = std::function<Result<std::filesystem::path>()>;

// $XDG_CONFIG_HOME/<app identifier>, else ~/.config/<app identifier>.
[[nodiscard]] Result<std::filesystem::path> xdg_app_data_dir();

// The ledger lock of the slot, opening and preparing the database first while the
// slot is empty. On failure the slot stays empty and the next call tries again.
[[nodiscard]] Result<Ledger*> open_sync_ledger(LedgerSlot& slot, const AppDataResolver& app_data_dir);

// Takes the ledger lock; the connection is exclusive until the guard goes.
[[nodiscard]] Result<LedgerConnection> sync_ledger_connection(Ledger& ledger);
// The same only when nobody holds the lock: nothing when it is held or poisoned.
[[nodiscard]] std::optional<LedgerConnection> try_sync_ledger_connection(Ledger& ledger);

// One statement that yields no row, parameters bound to ?1, ?2, …; gives the
// number of rows it changed.
[[nodiscard]] Result<std::int64_t> ledger_execute(sqlite::Connection& conn, std::string_view sql, const Params& params);
// The same for a row a power cut must not take (one that says a creation in the project
// is ours): its commit waits until the log is on disk.
[[nodiscard]] Result<std::int64_t> ledger_execute_durably(sqlite::Connection& conn, std::string_view sql,
                                                          const Params& params);

// Whether `table` has a column named `column` (byte for byte).
[[nodiscard]] Result<bool> ledger_column_exists(sqlite::Connection& conn, std::string_view table,
                                                std::string_view column);

using sqlite::row_get_int;
using sqlite::row_get_optional_int;
using sqlite::row_get_optional_text;
using sqlite::row_get_text;

// Whole seconds since 1970-01-01 UTC by the clock in force; 0 for a clock set
// before 1970, never negative.
std::int64_t unix_now_secs();

// Runs the schema preparation on a connection that nobody else can reach yet
// (exposed for tests of old ledger files).
[[nodiscard]] Result<void> prepare_ledger_schema(sqlite::Connection& conn);

}  // namespace tessaran::sync
