// Main-thread time of two Sync pane commands, each beside a raw baseline on the same data:
//  - `sync_get_state` with 1, 10 and 100 links of 10,000 ledger entries each, against its
//    ledger statements run straight on SQLite (goal: at most 2 times);
//  - `sync_restore_missing` on a link of 10,000 and of 100,000 files, most of them in
//    subtree-owned folders (so the whole tree is walked), against `find -type f` on it.
// Every file is present, so a restore changes nothing and each run does the same work.
// The *SideBySide runs alternate each side with its baseline (so load on the machine hits
// both alike) and give each side's median and the ratio as counters.
//
//   ./sync_main_thread_bench --benchmark_filter=GetState
//   TESSARAN_BENCH_REPEATS=21 ./sync_main_thread_bench --benchmark_filter=SideBySide

#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "framework/app.h"
#include "platform/headless/headless_platform.h"
#include "sync/commands/main_commands.h"
#include "sync/commands/restore_missing.h"
#include "sync/sync.h"

namespace {

namespace stdfs = std::filesystem;
using namespace tessaran;
using namespace tessaran::sync;

// The ledger is filled once for this many links; runs with fewer use the first ones, so no
// argument of the state benchmarks may exceed it.
constexpr int kMostLinks = 100;
constexpr std::int64_t kEntriesPerLink = 10'000;
// Files are dealt out over these folders in turn: 10,000 files make 100 per folder and 100,000
// make 1,000.
constexpr int kTreeFolders = 100;
// An aggregate without GROUP BY returns exactly one row even for a folder with no entries, and
// COALESCE makes its sum 0 instead of NULL. The reading loops therefore get one row per link.
constexpr const char* kCountSql =
    "SELECT COALESCE(SUM(CASE WHEN direction = 'down' AND state = 'done' THEN size END), 0), "
    "COUNT(CASE WHEN direction = 'down' AND state = 'failed' THEN 1 END), "
    "COUNT(CASE WHEN direction = 'down' AND state = ?2 THEN 1 END), "
    "COUNT(CASE WHEN direction = 'up' AND state IN ('pending', 'in_progress') THEN 1 END) "
    "FROM entries WHERE folder_reference = ?1";

// Since this never returns, callers can test a result, call it on failure and use the value on the
// next line.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "sync_main_thread_bench: %s\n", why.c_str());
  std::abort();
}

void check(const Result<void>& done, const char* what) {
  if (!done) die(fmt::format("{}: {}", what, done.error()));
}

// Name and reference are the same text and the creation time is fixed, so links differ only in
// reference, path and recursion.
SyncLink make_link(const std::string& reference, const stdfs::path& folder, bool recursive) {
  SyncLink link;
  link.folder_reference = reference;
  link.folder_name = reference;
  link.project_reference = "P";
  link.project_name = "P";
  link.local_path = folder.string();
  link.recursive = recursive;
  link.created_at = 1'700'000'000;
  return link;
}

// The program's application on the headless desktop with the engine as its managed state.
struct World {
  World() {
    char pattern[] = "/tmp/sync-main-thread-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) die("no temp folder");
    root = pattern;
    SyncEngineServices services;
    // The lambda holds its own copy of the path and does not refer back to World.
    services.app_data_dir = [dir = root / "app"] { return Result<stdfs::path>(dir); };
    framework::AppBuilder builder;
    builder.identifier("com.example.bench");
    builder.emplace_state<SyncEngine>(std::move(services));
    auto built = std::move(builder).build(desktop);
    if (!built) die(built.error().text);
    app.emplace(*built);
    // The application owns the engine. This pointer and the ledger below are borrowed and end with
    // app.reset().
    engine = &app->state<SyncEngine>();
    auto opened = engine->ledger();
    if (!opened) die(opened.error());
    ledger = *opened;
    // Filled before the raw connection opens, so that connection starts on the finished data and
    // holds nothing open during the inserts.
    fill_state_links();
    if (sqlite3_open((root / "app" / std::string(kLedgerFileName)).c_str(), &raw) != SQLITE_OK) die("raw open");
    if (sqlite3_prepare_v2(raw, kCountSql, -1, &raw_count, nullptr) != SQLITE_OK) die("raw prepare");
  }
  // The raw statement and connection close first, then the application with its engine, and only
  // then is the folder with the database removed. The error code overload keeps a failed removal
  // from throwing out of the destructor.
  ~World() {
    sqlite3_finalize(raw_count);
    sqlite3_close(raw);
    app.reset();
    std::error_code ignored;
    stdfs::remove_all(root, ignored);
  }

  // Takes the connection for one statement and lets it go on return. A transaction begun with
  // batch spans these calls only because they all reach the same connection; with different ones
  // the rows would fall outside it and the COMMIT would fail.
  void execute(const std::string& sql, const sqlite::Params& params = {}) {
    auto conn = sync_ledger_connection(*ledger);
    if (!conn) die(conn.error());
    if (auto done = ledger_execute(**conn, sql, params); !done) die(done.error());
  }
  void batch(const char* sql) {
    auto conn = sync_ledger_connection(*ledger);
    if (!conn) die(conn.error());
    if (auto done = (*conn)->execute_batch(sql); !done) die(done.error());
  }

  // Links F0..F99, 10,000 entries each: done downloads, a few failed and evicted ones,
  // and pending uploads.
  void fill_state_links() {
    // One transaction holds all 1,000,000 inserts; committing each row by itself would make the
    // setup far slower.
    batch("BEGIN");
    for (int l = 0; l < kMostLinks; ++l) {
      const std::string folder = fmt::format("F{}", l);
      stdfs::create_directories(root / folder);
      state_links.push_back(make_link(folder, root / folder, false));
      for (std::int64_t i = 0; i < kEntriesPerLink; ++i) {
        const bool up = i % 10 == 9;
        // Out of each 10,000 entries, those ending in 9 are 1,000 pending uploads. Multiples of 50
        // give 200 failed downloads and the entries right after them 200 evicted ones, leaving
        // 8,600 done. The cases cannot overlap, as a number ending in 9 is neither 0 nor 1 modulo
        // 50.
        const char* state = up ? "pending" : (i % 50 == 0 ? "failed" : (i % 50 == 1 ? "evicted" : "done"));
        // Only rows are written here. The link's folder exists on disk, but the files the rows
        // name do not.
        execute(
            "INSERT INTO entries (folder_reference, direction, creation_sqid, local_rel_path, size, state, "
            "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 1000, ?5, 0, 0)",
            {folder, std::string(up ? "up" : "down"), fmt::format("c{}x{}", l, i), fmt::format("f{}.jpg", i),
             std::string(state)});
      }
    }
    batch("COMMIT");
  }

  // Replaces the engine's whole link list; the lock is a temporary that lasts until the assignment
  // is complete. Each benchmark that goes through the application calls this first, because an
  // earlier one may have left other links behind.
  void use_links(std::vector<SyncLink> links) { **engine->links.lock() = std::move(links); }

  // A recursive link over `files` files in 100 folders: the first folder's rows are the
  // link's own (found by path), the others belong to subtree-owned folders (found by name).
  SyncLink make_tree(const std::string& reference, int files) {
    const stdfs::path tree = root / reference;
    batch("BEGIN");
    for (int f = 0; f < kTreeFolders; ++f) {
      const std::string folder_name = fmt::format("d{:03}", f);
      stdfs::create_directories(tree / folder_name);
      // The first folder belongs to the link itself. For tree T10000, folder 7 gets the owner
      // T10000-S007, which the next line registers under the link.
      const std::string owner = f == 0 ? reference : fmt::format("{}-S{:03}", reference, f);
      if (f != 0) check(set_subtree_owner(*ledger, owner, reference), "subtree owner");
      // File i lands in folder i modulo 100, so file 12345 is d045/f012345.jpg. The number in the
      // name is unique across the tree, which finding a file by name depends on.
      for (int i = f; i < files; i += kTreeFolders) {
        const std::string name = fmt::format("f{:06}.jpg", i);
        // The temporary stream closes at the end of the statement, so the one byte is on disk
        // before the next file. That length matches the size of 1 in the row.
        std::ofstream(tree / folder_name / name) << 'x';
        // Only the first folder's rows hold the real path below the link. The others say Sub, a
        // folder that is not on disk, so a lookup by path cannot find them and the search has to
        // go by name.
        const std::string relative = f == 0 ? folder_name + "/" + name : "Sub/" + name;
        execute(
            "INSERT INTO entries (folder_reference, direction, creation_sqid, local_rel_path, size, state, "
            "created_at, updated_at) VALUES (?1, 'down', ?2, ?3, 1, 'done', 0, 0)",
            {owner, fmt::format("c{}", i), relative});
      }
    }
    batch("COMMIT");
    return make_link(reference, tree, true);
  }

  stdfs::path root;
  // Declared before app, which is built on it, so that the desktop is destroyed after the
  // application.
  platform::headless::HeadlessPlatform desktop;
  std::optional<framework::App> app;
  SyncEngine* engine = nullptr;
  Ledger* ledger = nullptr;
  // Kept apart from the engine's list, so the state benchmarks can put their links back after a
  // tree benchmark has replaced them.
  std::vector<SyncLink> state_links;
  sqlite3* raw = nullptr;
  sqlite3_stmt* raw_count = nullptr;
};

World& world() {
  static World instance;
  return instance;
}

void BM_GetState(benchmark::State& state) {
  World& w = world();
  const auto links = static_cast<std::size_t>(state.range(0));
  // Copies the first links of the prepared list; the ledger keeps the rows of all 100 whatever the
  // argument is.
  w.use_links({w.state_links.begin(), w.state_links.begin() + static_cast<std::ptrdiff_t>(links)});
  for (auto _ : state) {
    auto answer = sync_web_state(*w.app);
    // After SkipWithError the function has to leave the loop itself, which the return does.
    if (!answer) return state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer->data());
  }
}

// The same count statement per link, prepared once, straight on SQLite.
void BM_GetStateRawStatements(benchmark::State& state) {
  World& w = world();
  const auto links = static_cast<int>(state.range(0));
  std::int64_t sum = 0;
  for (auto _ : state) {
    for (int l = 0; l < links; ++l) {
      const std::string folder = fmt::format("F{}", l);
      // Without the reset, SQLite would refuse new bindings on a statement that has already been
      // stepped.
      sqlite3_reset(w.raw_count);
      sqlite3_bind_text(w.raw_count, 1, folder.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(w.raw_count, 2, "evicted", -1, SQLITE_STATIC);
      while (sqlite3_step(w.raw_count) == SQLITE_ROW) sum += sqlite3_column_int64(w.raw_count, 0);
    }
  }
  benchmark::DoNotOptimize(sum);
}

// Trees are kept by file count, since the library may call a benchmark several times and three
// benchmarks share them. References into a map stay valid when others are added, so the returned
// link can be held.
const SyncLink& tree_link(int files) {
  static std::map<int, SyncLink> trees;
  auto found = trees.find(files);
  // The lookup comes first because the arguments of emplace are evaluated even when the key
  // exists, which would build the tree a second time.
  if (found == trees.end()) found = trees.emplace(files, world().make_tree(fmt::format("T{}", files), files)).first;
  return found->second;
}

void BM_RestoreMissing(benchmark::State& state) {
  World& w = world();
  const SyncLink& link = tree_link(static_cast<int>(state.range(0)));
  w.use_links({link});
  for (auto _ : state) {
    auto restored = restore_missing_files(*w.app, link.folder_reference);
    if (!restored) return state.SkipWithError(restored.error().c_str());
    // Any other count means that files were gone from the tree, so the run did different work from
    // the rest and its time is of no use.
    if (*restored != 0) return state.SkipWithError("a file was missing");
  }
}

void BM_FindTypeF(benchmark::State& state) {
  const SyncLink& link = tree_link(static_cast<int>(state.range(0)));
  // The single quotes keep the shell from splitting the path. The measured time includes starting
  // the shell and find.
  const std::string command = fmt::format("find '{}' -type f > /dev/null", link.local_path);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) return state.SkipWithError("find failed");
  }
}

// Unset, zero, negative or non-numeric text all give 11, so a median always has at least one value
// to work on.
int repeats() {
  const char* given = std::getenv("TESSARAN_BENCH_REPEATS");
  const int n = given != nullptr ? std::atoi(given) : 0;
  return n > 0 ? n : 11;
}

double ms_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy because sorting reorders the values; the list must not be empty. The values 4, 1, 3
// give 3, and 4, 1, 3, 2 give 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Runs `ours` and `baseline` alternately, each going first in turn, and reports medians.
void side_by_side(benchmark::State& state, const std::function<void()>& ours, const std::function<void()>& baseline,
                  const char* baseline_name) {
  // One untimed run of each side first, so that work done only on first use and cold caches stay
  // out of the samples.
  ours();
  baseline();
  for (auto _ : state) {
    std::vector<double> ours_ms;
    std::vector<double> baseline_ms;
    for (int i = 0; i < repeats(); ++i) {
      // With the default of 11 rounds, ours goes first in six and the baseline in five, which
      // spreads any gain from running second over both.
      if (i % 2 == 0) {
        ours_ms.push_back(ms_of(ours));
        baseline_ms.push_back(ms_of(baseline));
      } else {
        baseline_ms.push_back(ms_of(baseline));
        ours_ms.push_back(ms_of(ours));
      }
    }
    // The library expects seconds and the samples are milliseconds. The time it shows for the
    // benchmark is our side's median alone; the baseline appears only in the counters.
    state.SetIterationTime(median(ours_ms) / 1000);
    state.counters["ours_ms"] = median(ours_ms);
    state.counters[baseline_name] = median(baseline_ms);
    // This is the ratio of the two medians, not the median of the paired ratios: 6 ms against 4 ms
    // gives 1.5.
    state.counters["ratio"] = median(ours_ms) / median(baseline_ms);
  }
}

// `sync_get_state` against the count statements it once ran, straight on SQLite.
void BM_GetStateSideBySide(benchmark::State& state) {
  World& w = world();
  const auto links = static_cast<int>(state.range(0));
  w.use_links({w.state_links.begin(), w.state_links.begin() + links});
  std::int64_t sum = 0;
  side_by_side(
      state,
      [&] {
        auto answer = sync_web_state(*w.app);
        // Inside this callback a return would not end the benchmark, so a failure stops the whole
        // program instead.
        if (!answer) die(answer.error());
        benchmark::DoNotOptimize(answer->data());
      },
      [&] {
        for (int l = 0; l < links; ++l) {
          const std::string folder = fmt::format("F{}", l);
          sqlite3_reset(w.raw_count);
          sqlite3_bind_text(w.raw_count, 1, folder.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_text(w.raw_count, 2, "evicted", -1, SQLITE_STATIC);
          while (sqlite3_step(w.raw_count) == SQLITE_ROW) sum += sqlite3_column_int64(w.raw_count, 0);
        }
      },
      "sqlite_ms");
  benchmark::DoNotOptimize(sum);
}

// The whole restore (the walk and the ledger reads, off the main thread) against `find -type f`.
void BM_RestoreMissingSideBySide(benchmark::State& state) {
  World& w = world();
  const SyncLink& link = tree_link(static_cast<int>(state.range(0)));
  w.use_links({link});
  const std::string command = fmt::format("find '{}' -type f > /dev/null", link.local_path);
  side_by_side(
      state,
      [&] {
        auto restored = restore_missing_files(*w.app, link.folder_reference);
        // A nonzero count is treated like an error, since a restore that had to act would not be
        // comparable with a plain walk.
        if (!restored || *restored != 0) die("the restore failed or found a missing file");
      },
      [&] {
        if (std::system(command.c_str()) != 0) die("find failed");
      },
      "find_ms");
}

}  // namespace

// One iteration is enough, as side_by_side repeats the work itself. UseManualTime makes the
// library report the median it was handed and not the length of the whole alternating run.
BENCHMARK(BM_GetStateSideBySide)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestoreMissingSideBySide)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// These plain runs leave the number of iterations to the library and time one side at a time.
BENCHMARK(BM_GetState)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetStateRawStatements)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestoreMissing)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindTypeF)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
