// The engine's idle cost: 10 links with N downloaded entries each, nothing due. One
// sync pass that picks nothing, and one state event (what every link step sends),
// against the state event's statements run straight on SQLite. Counters give the
// SQLite statements per call; the query plans are printed once.
//
//   ./sync_cycle_bench                          # 10k entries per link
//   SYNC_CYCLE_BENCH_ENTRIES=100000 ./sync_cycle_bench

#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "sync/sync.h"

namespace {

namespace stdfs = std::filesystem;
using namespace tessaran;
using namespace tessaran::sync;

// Both the fill in World and the raw benchmark loop over this count, and the raw one also reports
// it as its statements per call, so the sides stay comparable when it changes.
constexpr int kLinks = 10;
// One pass over a link's rows gives four numbers. A CASE without ELSE yields NULL, which COUNT
// skips, so only matching rows are counted. SUM over no matching rows is NULL, and COALESCE turns
// that into 0.
constexpr const char* kCountSql =
    "SELECT COALESCE(SUM(CASE WHEN direction = 'down' AND state = 'done' THEN size END), 0), "
    "COUNT(CASE WHEN direction = 'down' AND state = 'failed' THEN 1 END), "
    "COUNT(CASE WHEN direction = 'down' AND state = ?2 THEN 1 END), "
    "COUNT(CASE WHEN direction = 'up' AND state IN ('pending', 'in_progress') THEN 1 END) "
    "FROM entries WHERE folder_reference = ?1";

// Text that is no number makes atoll return 0, which gives links without entries rather than an
// error.
std::int64_t entries_per_link() {
  const char* text = std::getenv("SYNC_CYCLE_BENCH_ENTRIES");
  return text != nullptr ? std::atoll(text) : 10'000;
}

// SQLite calls this once for each statement that starts on the traced connection; the second
// argument is the pointer given at registration, here World's statements field.
int count_statement(unsigned, void* counter, void*, void*) {
  ++*static_cast<std::int64_t*>(counter);
  return 0;
}

struct World {
  World() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/sync-cycle-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    SyncEngineServices services;
    services.app_data_dir = [this] { return Result<stdfs::path>(root / "app"); };
    // Fixed sizes keep the free space of the machine's own disk out of the result.
    services.measure_volume = [](const stdfs::path&) -> Result<VolumeSpace> {
      return VolumeSpace{100'000'000'000, 500'000'000'000};
    };
    engine = std::make_unique<SyncEngine>(std::move(services));
    ledger = *engine->ledger();
    const std::int64_t per_link = entries_per_link();
    {
      // A single transaction spans the inserts of all links, so SQLite does not commit each entry
      // separately. The block ends here to drop conn before the upserts go through the ledger
      // themselves.
      auto conn = sync_ledger_connection(*ledger);
      (void)(*conn)->execute_batch("BEGIN");
    }
    for (int l = 0; l < kLinks; ++l) {
      SyncLink link;
      link.folder_reference = fmt::format("F{}", l);
      link.folder_name = link.folder_reference;
      link.project_reference = "P";
      link.project_name = "P";
      link.local_path = (root / link.folder_reference).string();
      stdfs::create_directories(link.local_path);
      (*engine->links.lock())->push_back(link);
      // The sqid joins link and entry number, so entry 7 of link 3 is c3x7 and no two links share
      // one.
      for (std::int64_t i = 0; i < per_link; ++i) {
        const std::string sqid = fmt::format("c{}x{}", l, i);
        (void)upsert_downloaded_entry(*ledger, link.folder_reference, sqid, "file-" + sqid, sqid + ".jpg", 1000,
                                      1'700'000'000, "h");
      }
      // Activated and idle: nothing due for a long while.
      auto runtime = engine->runtime.lock();
      // The subscript creates the record if the link has none yet. The reference is used only
      // while the runtime lock above is held.
      LinkRuntime& record = (**runtime)[link.folder_reference];
      record = new_link_runtime();
      record.health = LinkHealth::idle();
      // Both times move 1000 hours ahead, far beyond any benchmark run. With either one due, a
      // pass would find work and no longer measure the idle cost.
      record.due_at += std::chrono::hours(1000);
      record.check_at += std::chrono::hours(1000);
    }
    {
      auto conn = sync_ledger_connection(*ledger);
      (void)(*conn)->execute_batch("COMMIT");
      // Tracing starts after the COMMIT, so the fill is not counted. It covers this connection
      // only; statements on the raw connection below never reach the counter.
      sqlite3_trace_v2((*conn)->raw(), SQLITE_TRACE_STMT, count_statement, &statements);
    }
    const auto now = tessaran::clock().now_steady();
    // Stamping both clocks with the current time keeps the rename check and the maintenance from
    // counting as overdue in the first measured pass.
    clock_stamp(engine->rename_check_clock, now);
    clock_stamp(engine->maintenance_clock, now);
    // A second connection to the same database file, opened after the COMMIT so that the filled
    // rows are visible to it.
    sqlite3_open((root / "app" / std::string(kLedgerFileName)).c_str(), &raw);
    sqlite3_prepare_v2(raw, kCountSql, -1, &raw_count, nullptr);
    print_plan();
  }
  // The statement is finalized before its connection, because sqlite3_close refuses to close while
  // one is still open. The engine goes before its folder is deleted.
  ~World() {
    sqlite3_finalize(raw_count);
    sqlite3_close(raw);
    engine.reset();
    std::error_code ignored;
    stdfs::remove_all(root, ignored);
  }
  void print_plan() {
    sqlite3_stmt* plan = nullptr;
    // EXPLAIN QUERY PLAN only describes the query, so the parameters can stay unbound. Column 3 of
    // each row holds the readable text.
    sqlite3_prepare_v2(raw, (std::string("EXPLAIN QUERY PLAN ") + kCountSql).c_str(), -1, &plan, nullptr);
    while (sqlite3_step(plan) == SQLITE_ROW) {
      std::fprintf(stderr, "plan: %s\n", reinterpret_cast<const char*>(sqlite3_column_text(plan, 3)));
    }
    sqlite3_finalize(plan);
  }

  stdfs::path root;
  std::unique_ptr<SyncEngine> engine;
  // Borrowed from the engine, so it is valid only until engine is reset.
  Ledger* ledger = nullptr;
  // This total only grows; a benchmark takes its value before the loop and reports the difference.
  std::int64_t statements = 0;
  sqlite3* raw = nullptr;
  sqlite3_stmt* raw_count = nullptr;
};

// Built on the first call, which each benchmark makes ahead of its timed loop, so filling the
// ledger is not measured. Later calls reuse the same data.
World& world() {
  static World instance;
  return instance;
}

void BM_IdlePass(benchmark::State& state) {
  World& w = world();
  const std::int64_t before = w.statements;
  for (auto _ : state) run_sync_cycle(*w.engine);
  // kAvgIterations divides by the number of iterations: 500 statements over 50 passes show as 10.
  state.counters["statements"] =
      benchmark::Counter(static_cast<double>(w.statements - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_IdlePass);

void BM_StateEvent(benchmark::State& state) {
  World& w = world();
  const std::int64_t before = w.statements;
  for (auto _ : state) emit_sync_state_changed(*w.engine);
  state.counters["statements"] =
      benchmark::Counter(static_cast<double>(w.statements - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StateEvent);

// The state event's statements, straight on SQLite.
void BM_StateEventRaw(benchmark::State& state) {
  World& w = world();
  std::int64_t sum = 0;
  for (auto _ : state) {
    for (int l = 0; l < kLinks; ++l) {
      const std::string folder = fmt::format("F{}", l);
      // A statement that has been stepped must be reset before it takes new bindings; otherwise
      // the binds fail and the old folder would be counted again.
      sqlite3_reset(w.raw_count);
      // SQLITE_TRANSIENT makes SQLite copy the folder name, which lives for one turn of the loop.
      // The literal below outlives the statement and needs no copy.
      sqlite3_bind_text(w.raw_count, 1, folder.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(w.raw_count, 2, "evicted", -1, SQLITE_STATIC);
      while (sqlite3_step(w.raw_count) == SQLITE_ROW) sum += sqlite3_column_int64(w.raw_count, 0);
    }
  }
  benchmark::DoNotOptimize(sum);
  // Already a per-call number, one statement per link, so it is set without the averaging flag.
  state.counters["statements"] = kLinks;
}
BENCHMARK(BM_StateEventRaw);

}  // namespace
