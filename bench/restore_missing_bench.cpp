// `sync_restore_missing` on a link of 10,000 and of 100,000 files, most of them in
// subtree-owned folders (so the whole tree is walked), against `find -type f` on it.
// Every file is present, so a restore changes nothing and each run does the same work.
// The SideBySide run alternates it with its baseline (so load on the machine hits both
// alike) and gives each side's median and the ratio as counters. (The main thread's share
// of the Sync pane's reads is measured by main_loop_probe, on the whole program.)
//
//   TESSARAN_BENCH_REPEATS=21 ./restore_missing_bench --benchmark_filter=SideBySide

#include <benchmark/benchmark.h>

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
#include "sync/commands/restore_missing.h"
#include "sync/sync.h"

namespace {

namespace stdfs = std::filesystem;
using namespace tessaran;
using namespace tessaran::sync;

constexpr int kTreeFolders = 100;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "restore_missing_bench: %s\n", why.c_str());
  std::abort();
}

void check(const Result<void>& done, const char* what) {
  if (!done) die(fmt::format("{}: {}", what, done.error()));
}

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
    services.app_data_dir = [dir = root / "app"] { return Result<stdfs::path>(dir); };
    framework::AppBuilder builder;
    builder.identifier("com.example.bench");
    builder.emplace_state<SyncEngine>(std::move(services));
    auto built = std::move(builder).build(desktop);
    if (!built) die(built.error().text);
    app.emplace(*built);
    engine = &app->state<SyncEngine>();
    auto opened = engine->ledger();
    if (!opened) die(opened.error());
    ledger = *opened;
  }
  ~World() {
    app.reset();
    std::error_code ignored;
    stdfs::remove_all(root, ignored);
  }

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

  void use_links(std::vector<SyncLink> links) { **engine->links.lock() = std::move(links); }

  // A recursive link over `files` files in 100 folders: the first folder's rows are the
  // link's own (found by path), the others belong to subtree-owned folders (found by name).
  SyncLink make_tree(const std::string& reference, int files) {
    const stdfs::path tree = root / reference;
    batch("BEGIN");
    for (int f = 0; f < kTreeFolders; ++f) {
      const std::string folder_name = fmt::format("d{:03}", f);
      stdfs::create_directories(tree / folder_name);
      const std::string owner = f == 0 ? reference : fmt::format("{}-S{:03}", reference, f);
      if (f != 0) check(set_subtree_owner(*ledger, owner, reference), "subtree owner");
      for (int i = f; i < files; i += kTreeFolders) {
        const std::string name = fmt::format("f{:06}.jpg", i);
        std::ofstream(tree / folder_name / name) << 'x';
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
  platform::headless::HeadlessPlatform desktop;
  std::optional<framework::App> app;
  SyncEngine* engine = nullptr;
  Ledger* ledger = nullptr;
};

World& world() {
  static World instance;
  return instance;
}

const SyncLink& tree_link(int files) {
  static std::map<int, SyncLink> trees;
  auto found = trees.find(files);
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
    if (*restored != 0) return state.SkipWithError("a file was missing");
  }
}

void BM_FindTypeF(benchmark::State& state) {
  const SyncLink& link = tree_link(static_cast<int>(state.range(0)));
  const std::string command = fmt::format("find '{}' -type f > /dev/null", link.local_path);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) return state.SkipWithError("find failed");
  }
}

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

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Runs `ours` and `baseline` alternately, each going first in turn, and reports medians.
void side_by_side(benchmark::State& state, const std::function<void()>& ours, const std::function<void()>& baseline,
                  const char* baseline_name) {
  ours();
  baseline();
  for (auto _ : state) {
    std::vector<double> ours_ms;
    std::vector<double> baseline_ms;
    for (int i = 0; i < repeats(); ++i) {
      if (i % 2 == 0) {
        ours_ms.push_back(ms_of(ours));
        baseline_ms.push_back(ms_of(baseline));
      } else {
        baseline_ms.push_back(ms_of(baseline));
        ours_ms.push_back(ms_of(ours));
      }
    }
    state.SetIterationTime(median(ours_ms) / 1000);
    state.counters["ours_ms"] = median(ours_ms);
    state.counters[baseline_name] = median(baseline_ms);
    state.counters["ratio"] = median(ours_ms) / median(baseline_ms);
  }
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
        if (!restored || *restored != 0) die("the restore failed or found a missing file");
      },
      [&] {
        if (std::system(command.c_str()) != 0) die("find failed");
      },
      "find_ms");
}

}  // namespace

BENCHMARK(BM_RestoreMissingSideBySide)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestoreMissing)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindTypeF)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
