// The sync ledger at 10k and 100k entries: recording entries (batched in one
// transaction, as the sync's loops do) and the queries the sync runs per pass
// and per state event.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "sync/ledger/ledger.h"
#include "sync/ledger/ledger_activity.h"
#include "sync/ledger/ledger_entries.h"
#include "sync/ledger/ledger_meta.h"
#include "sync/local/relocate.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaran;
using namespace tessaran::sync;

// Times the ledger's writes and queries on databases in temporary directories. Benchmarks that
// record entries in bulk or forget a folder build a fresh BenchLedger in each iteration with the
// timer paused; the others share the ledger that seeded() fills once per size, so what they write
// stays there for later ones. Every seeded entry belongs to this one folder and has a creation id
// from sq0 upwards, which lets the benchmarks work out the key or hash of an existing row from its
// index.
constexpr const char* kFolder = "FOLDER";

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "tessaran-ledger-bench.XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable string, and
  // the result is a new directory for each ledger.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

struct BenchLedger {
  fs::path dir = make_temp_dir();
  LedgerSlot slot;
  // Set only by seeded(); the benchmarks that open their own ledger use the pointer returned by
  // the open call and leave this null.
  Ledger* ledger = nullptr;
  ~BenchLedger() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    fs::remove_all(dir, ec);
  }
};

// Down entries the way the downloader records them: an upsert on (folder, creation).
void record_entries(Ledger& ledger, std::int64_t count, std::int64_t first) {
  auto conn = sync_ledger_connection(ledger);
  auto tx = sqlite::Transaction::begin(**conn);
  for (std::int64_t i = first; i < first + count; ++i) {
    // Failed is tested first, so an index divisible by both 20 and 33, such as 660, is failed.
    // Indexes 0 to 9,999 give 500 failed, 288 evicted and 9,212 done.
    const char* state = i % 20 == 0 ? "failed" : (i % 33 == 0 ? "evicted" : "done");
    // Parameter ?5 is bound once and fills mtime, created_at and updated_at. With distinct indexes
    // on a fresh ledger the conflict branch is not taken, so each call inserts a row.
    auto done = ledger_execute(
        **conn,
        "INSERT INTO entries (folder_reference, direction, creation_sqid, local_rel_path, size, mtime, content_hash,"
        " state, created_at, updated_at) VALUES (?1, 'down', ?2, ?3, ?4, ?5, ?6, ?7, ?5, ?5) "
        "ON CONFLICT(folder_reference, creation_sqid) WHERE direction = 'down' AND creation_sqid IS NOT NULL "
        "DO UPDATE SET state = excluded.state, updated_at = excluded.updated_at",
        {kFolder, fmt::format("sq{}", i), fmt::format("sub{}/file{}.jpg", i % 50, i), 1000 + i % 997, 1'700'000'000 + i,
         fmt::format("{:064x}", i * 2654435761ULL), state});
    if (!done) std::abort();
  }
  if (!tx->commit()) std::abort();
}

// Has to stay the same statement as in record_entries, or the two ways of recording would no
// longer be compared on equal work.
constexpr const char* kUpsertSql =
    "INSERT INTO entries (folder_reference, direction, creation_sqid, local_rel_path, size, mtime, content_hash,"
    " state, created_at, updated_at) VALUES (?1, 'down', ?2, ?3, ?4, ?5, ?6, ?7, ?5, ?5) "
    "ON CONFLICT(folder_reference, creation_sqid) WHERE direction = 'down' AND creation_sqid IS NOT NULL "
    "DO UPDATE SET state = excluded.state, updated_at = excluded.updated_at";

// The same upserts driven through SQLite directly, on the ledger's own connection
// (same file, schema and settings): one statement prepared once, bound and reset.
void record_entries_directly(Ledger& ledger, std::int64_t count, std::int64_t first) {
  auto conn = sync_ledger_connection(ledger);
  sqlite3* db = (*conn)->raw();
  if (sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kUpsertSql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
  for (std::int64_t i = first; i < first + count; ++i) {
    // Same state, path, size and hash formulas as record_entries, so both variants write identical
    // rows.
    const char* state = i % 20 == 0 ? "failed" : (i % 33 == 0 ? "evicted" : "done");
    const std::string sqid = fmt::format("sq{}", i);
    const std::string path = fmt::format("sub{}/file{}.jpg", i % 50, i);
    const std::string hash = fmt::format("{:064x}", i * 2654435761ULL);
    // SQLITE_TRANSIENT makes SQLite copy the text during the bind, so the strings may go out of
    // scope at the end of each turn.
    sqlite3_bind_text(stmt, 1, kFolder, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, sqid.c_str(), static_cast<int>(sqid.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, path.c_str(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 4, 1000 + i % 997);
    sqlite3_bind_int64(stmt, 5, 1'700'000'000 + i);
    sqlite3_bind_text(stmt, 6, hash.c_str(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 7, state, -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
    // A stepped statement must be reset before it can be bound again. The old bindings survive the
    // reset, but the next turn overwrites all seven.
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

// One seeded ledger per size, kept for the whole run.
Ledger& seeded(std::int64_t entries) {
  static std::map<std::int64_t, std::unique_ptr<BenchLedger>> ledgers;
  // A size seen for the first time yields a null pointer here, which the block below fills. The
  // static map keeps the ledgers until the program exits, when their destructors remove the
  // directories.
  auto& slot = ledgers[entries];
  if (!slot) {
    slot = std::make_unique<BenchLedger>();
    const fs::path dir = slot->dir;
    auto opened = open_sync_ledger(slot->slot, [dir] { return Result<fs::path>(dir); });
    if (!opened) std::abort();
    slot->ledger = *opened;
    record_entries(*slot->ledger, entries, 0);
  }
  return *slot->ledger;
}

// Side by side: range(1) 0 records through the ledger, 1 through SQLite directly.
void BM_RecordEntriesInOneTransaction(benchmark::State& state) {
  const bool directly = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::make_unique<BenchLedger>();
    const fs::path dir = fresh->dir;
    auto opened = open_sync_ledger(fresh->slot, [dir] { return Result<fs::path>(dir); });
    state.ResumeTiming();
    if (directly) {
      record_entries_directly(**opened, state.range(0), 0);
    } else {
      record_entries(**opened, state.range(0), 0);
    }
    state.PauseTiming();
    // Closing the ledger and deleting its files happens while the timer is paused, so it is not
    // charged to the recording.
    fresh.reset();
    state.ResumeTiming();
  }
  // Counts rows rather than iterations, so the reported rate is entries per second and can be
  // compared across sizes.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetLabel(directly ? "sqlite directly" : "ledger");
}

void BM_QueryDownloadedEntries(benchmark::State& state) {
  Ledger& ledger = seeded(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(query_downloaded_entries(ledger, kFolder).value().size());
}

// What a restore reads: two columns, unsorted, visited as they are read.
void BM_QueryDownloadedPaths(benchmark::State& state) {
  Ledger& ledger = seeded(state.range(0));
  for (auto _ : state) {
    // Counting gives the visitor a visible effect, and handing the count to DoNotOptimize keeps it
    // from being discarded.
    std::size_t rows = 0;
    (void)visit_downloaded_paths(ledger, kFolder, [&](std::string_view, std::optional<std::string_view>) { ++rows; });
    benchmark::DoNotOptimize(rows);
  }
}

// The per-link figures of one state event: sum, failed, evicted, pending.
void BM_LinkCounts(benchmark::State& state) {
  Ledger& ledger = seeded(state.range(0));
  for (auto _ : state) {
    // Four separate calls, each with its own trip to the ledger; BM_LinkCountsOnePass is the
    // counterpart with a single call.
    benchmark::DoNotOptimize(sum_synced_bytes(ledger, kFolder).value());
    benchmark::DoNotOptimize(query_link_counts(ledger, kFolder).value().failed_downloads);
    benchmark::DoNotOptimize(count_evicted_entries(ledger, kFolder).value());
    benchmark::DoNotOptimize(query_pending_uploads(ledger, kFolder).value().size());
  }
}

// The same four figures in one pass.
void BM_LinkCountsOnePass(benchmark::State& state) {
  Ledger& ledger = seeded(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(query_link_counts(ledger, kFolder).value().synced_bytes);
}

void BM_FindContent(benchmark::State& state) {
  Ledger& ledger = seeded(state.range(0));
  std::int64_t i = 0;
  for (auto _ : state) {
    // Repeats the hash formula used when seeding, so each lookup is for content that was recorded.
    // The index wraps at the ledger's size: with 10,000 entries, iteration 10,000 asks for row 0
    // again.
    const std::string hash = fmt::format("{:064x}", (i++ % state.range(0)) * 2654435761ULL);
    benchmark::DoNotOptimize(find_content_here(ledger, hash, kFolder).value());
    // Nothing is seeded under OTHER, so the recorded row with this hash belongs to a different
    // folder than the one passed.
    benchmark::DoNotOptimize(find_content_elsewhere(ledger, hash, "OTHER").value().size());
  }
}

void BM_InsertActivityWithTrim(benchmark::State& state) {
  Ledger& ledger = seeded(state.range(0));
  // The shared ledger is not restored between iterations, so each insert meets the activity left
  // by those before it.
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        insert_activity(ledger, new_activity_record(kFolder, "downloaded", "f.jpg", std::nullopt)));
  }
}

void BM_MetaRoundTrip(benchmark::State& state) {
  Ledger& ledger = seeded(state.range(0));
  // Built once outside the loop, so only the write and the read back of the same key are timed.
  const std::string key = folder_meta_key(kFolder, meta_key::kCreationDateStart);
  for (auto _ : state) {
    (void)set_meta_value(ledger, key, "2026-03-31T12:00:00.000000Z");
    benchmark::DoNotOptimize(get_meta_value(ledger, key).value());
  }
}

// A pass that touches every row (the missing-count reset): one UPDATE per row,
// batched in one transaction versus one commit per row (1,000 rows of the ledger).
void BM_PerRowUpdates(benchmark::State& state) {
  Ledger& ledger = seeded(state.range(0));
  const bool batched = state.range(1) != 0;
  constexpr int kRows = 1000;
  for (auto _ : state) {
    auto conn = sync_ledger_connection(ledger);
    // Stays empty in the unbatched case, where SQLite commits each UPDATE by itself.
    std::optional<sqlite::Transaction> tx;
    if (batched) tx.emplace(std::move(*sqlite::Transaction::begin(**conn)));
    for (int i = 0; i < kRows; ++i) {
      // Steps through the ids by sevens: sq0, sq7, up to sq6993. With 10,000 entries or more the
      // modulo never wraps, so the 1,000 updates hit 1,000 different rows.
      auto done = ledger_execute(**conn,
                                 "UPDATE entries SET missing_count = 0, last_seen_at = ?3 "
                                 "WHERE folder_reference = ?1 AND direction = 'down' AND creation_sqid = ?2",
                                 {kFolder, fmt::format("sq{}", i * 7 % state.range(0)), unix_now_secs()});
      if (!done) std::abort();
    }
    // The commit is inside the timed part, since its cost is what the two variants differ in.
    if (tx && !tx->commit()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetLabel(batched ? "one transaction" : "one commit per row");
}

void BM_ForgetFolder(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::make_unique<BenchLedger>();
    const fs::path dir = fresh->dir;
    auto opened = open_sync_ledger(fresh->slot, [dir] { return Result<fs::path>(dir); });
    // Forgetting removes the rows, so every iteration needs a newly filled ledger; filling it is
    // not timed.
    record_entries(**opened, state.range(0), 0);
    state.ResumeTiming();
    if (!forget_folder_rows(**opened, kFolder)) std::abort();
    state.PauseTiming();
    fresh.reset();
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_RecordEntriesInOneTransaction)
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryDownloadedEntries)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryDownloadedPaths)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkCounts)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkCountsOnePass)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindContent)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertActivityWithTrim)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MetaRoundTrip)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
// The second argument is 1 for a single transaction and 0 for a commit per row.
BENCHMARK(BM_PerRowUpdates)
    ->Args({10'000, 1})
    ->Args({100'000, 1})
    ->Args({10'000, 0})
    ->Args({100'000, 0})
    ->Unit(benchmark::kMillisecond);
// The iteration count is fixed because the library otherwise picks it from measured time, which
// leaves out the paused seeding of up to 100,000 rows per iteration and could make the run very
// long.
BENCHMARK(BM_ForgetFolder)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
