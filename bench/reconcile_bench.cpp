// Steady-state reconciliation of one big folder: 100k downloaded files (ledger
// rows written through the downloader's own statement, files on disk) against
// an unchanged 100k-item snapshot, with no network (nothing is wanted). The
// whole snapshot diff is compared with a raw SQLite scan of the same rows plus one
// listing of the folder, and its parts are timed on their own: ledger reads, sets
// and decisions, the missing-count reset and the disk audit.
//
// fsyncs per pass: run with
//   strace -f -e trace=fsync,fdatasync,write -o trace ./reconcile_bench --benchmark_filter=BM_OnePassForStrace
// and count the fsync/fdatasync lines between the "pass-begin" and "pass-end" writes.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/runtime.h"
#include "sync/sync.h"

namespace {

namespace stdfs = std::filesystem;
using namespace tessaran;
using namespace tessaran::sync;

constexpr const char* kFolder = "FOLDER";
// TESSARAN_RECONCILE_BENCH_FILES makes a smaller folder (for a profiler run).
const std::int64_t kFiles = [] {
  const char* text = std::getenv("TESSARAN_RECONCILE_BENCH_FILES");
  return text != nullptr && std::atoll(text) > 0 ? std::atoll(text) : std::int64_t{100'000};
}();
constexpr std::int64_t kFileTime = 1'700'000'000;

class QuietEngine final : public ReconcileEngine {
 public:
  std::vector<SyncLink> links() override { return {}; }
  bool sync_enabled() override { return true; }
  bool uploads_enabled() override { return true; }
  Ledger* opened_ledger() override { return nullptr; }
  std::vector<SyncLink> expand_link_units(const SyncLink& link) override { return {link}; }
  std::map<std::string, std::string> snapshot_subtree_owners() override { return {}; }
  void drop_unit(const std::string&, const std::string&) override {}
  std::optional<RuntimeView> runtime_view(const std::string&) override { return std::nullopt; }
  void set_runtime_health(const std::string&, LinkHealth) override {}
  void touch_link_runtime(const std::string&) override {}
  void emit_sync_activity() override {}
  product_api::SyncError handle_link_sync_error(const std::string&, const product_api::SyncError& error) override {
    return error;
  }
  FolderReachability link_folder_reachability(const std::string&, const std::optional<std::string>&) override {
    return FolderReachability::Present;
  }
  bool volume_root_candidate(const std::string&) override { return false; }
};

void die(const std::string& why) {
  std::fprintf(stderr, "reconcile_bench: %s\n", why.c_str());
  std::abort();
}

// The folder, its ledger and the snapshot, made once for the whole program.
struct BigFolder {
  stdfs::path dir;
  LedgerSlot slot;
  Ledger* ledger = nullptr;
  SyncLink link;
  std::vector<std::string> identifiers;
  std::unique_ptr<runtime::Runtime> rt;
  QuietEngine engine;
  TransferContext api;
  DownloadContext download;

  BigFolder() {
    std::string pattern = (stdfs::temp_directory_path() / "tessaran-reconcile-bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("no temp dir");
    dir = pattern;
    auto opened = open_sync_ledger(slot, [this] { return Result<stdfs::path>(dir / "app"); });
    if (!opened) die(opened.error());
    ledger = *opened;
    link.folder_reference = kFolder;
    link.folder_name = "Big";
    link.local_path = (dir / "Big").string();
    stdfs::create_directories(link.local_path);

    // One transaction around the downloader's own statement, as a first sync's
    // rows would land over time.
    const auto batch = [&](const char* sql) {
      auto conn = sync_ledger_connection(*ledger);
      if (!conn || !(*conn)->execute_batch(sql)) die(sql);
    };
    batch("BEGIN");
    const std::string hash(64, 'a');
    for (std::int64_t i = 0; i < kFiles; ++i) {
      const std::string sqid = fmt::format("sq{:06}", i);
      const std::string name = fmt::format("creation__{}.png", sqid);
      const int fd = ::open((stdfs::path(link.local_path) / name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0 || ::write(fd, "0123456789", 10) != 10) die("could not write a file");
      ::close(fd);
      if (auto stored = upsert_downloaded_entry(*ledger, kFolder, sqid, "file-" + sqid, name, 10, kFileTime, hash);
          !stored) {
        die(stored.error());
      }
      identifiers.push_back(sqid);
    }
    batch("COMMIT");
    auto created = runtime::Runtime::create({.worker_threads = 2, .name = "bench"});
    if (!created) die(created.error());
    rt = std::move(*created);
  }
  ~BigFolder() {
    rt->shutdown();
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }

  std::vector<product_api::SnapshotEntry> snapshot() const {
    std::vector<product_api::SnapshotEntry> entries;
    entries.reserve(identifiers.size());
    for (const std::string& id : identifiers) entries.push_back({id, std::nullopt, true});
    return entries;
  }

  SnapshotDiffSummary pass(std::vector<product_api::SnapshotEntry> entries) {
    PassContext context{api, download, *ledger, engine, fs::real_file_system()};
    auto joined = rt->block_on(run_snapshot_diff(context, link, std::move(entries)));
    if (!joined || !*joined) die("the pass failed");
    if ((*joined)->present != static_cast<std::uint64_t>(kFiles) || (*joined)->downloaded != 0) die("odd summary");
    return **joined;
  }
};

BigFolder& folder() {
  static BigFolder big;
  return big;
}

void BM_SnapshotDiffPass(benchmark::State& state) {
  BigFolder& big = folder();
  for (auto _ : state) {
    state.PauseTiming();
    auto entries = big.snapshot();  // the input, as the snapshot fetch hands it over
    state.ResumeTiming();
    benchmark::DoNotOptimize(big.pass(std::move(entries)));
  }
}

// The query_down_entries_by_sqid select, stepped through with its four columns read.
void raw_scan(BigFolder& big) {
  {
    auto conn = sync_ledger_connection(*big.ledger);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2((*conn)->raw(),
                       "SELECT creation_sqid, state, local_rel_path, ignore_reason FROM entries WHERE "
                       "folder_reference = ?1 AND direction = 'down' AND creation_sqid IS NOT NULL",
                       -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, kFolder, -1, SQLITE_STATIC);
    std::size_t bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < 4; ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
    }
    sqlite3_finalize(stmt);
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_RawSqliteScan(benchmark::State& state) {
  BigFolder& big = folder();
  for (auto _ : state) raw_scan(big);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The pass's baseline: the same select with the file's path read, and one listing of the
// folder (the pass's audit lists it once; it makes no stat per file).
void raw_scan_and_listing(BigFolder& big) {
  std::size_t rows = 0;
  {
    auto conn = sync_ledger_connection(*big.ledger);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2((*conn)->raw(),
                       "SELECT creation_sqid, state, local_rel_path, ignore_reason FROM entries WHERE "
                       "folder_reference = ?1 AND direction = 'down' AND creation_sqid IS NOT NULL",
                       -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, kFolder, -1, SQLITE_STATIC);
    std::size_t bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < 4; ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
      ++rows;
    }
    sqlite3_finalize(stmt);
    benchmark::DoNotOptimize(bytes);
  }
  DIR* dir = ::opendir(big.link.local_path.c_str());
  if (dir == nullptr) die("could not open the folder");
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  if (rows != static_cast<std::size_t>(kFiles) || names.size() < static_cast<std::size_t>(kFiles)) {
    die("files missing from the baseline");
  }
}

void BM_RawScanAndListing(benchmark::State& state) {
  BigFolder& big = folder();
  for (auto _ : state) raw_scan_and_listing(big);
}

// The pass, the raw scan and the scan with one listing of the folder alternated, so
// all see the same machine load (the machine is shared); every pair is printed, and the
// figure to report is listing_ratio_of_medians (the pass against the scan and listing).
void BM_PairedPassAndScan(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  BigFolder& big = folder();
  const auto since = [](Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  for (auto _ : state) {
    std::vector<double> pass_ms, scan_ms, listing_ms, ratios, listing_ratios;
    for (int pair = 0; pair < 15; ++pair) {
      auto entries = big.snapshot();
      auto start = Clock::now();
      benchmark::DoNotOptimize(big.pass(std::move(entries)));
      pass_ms.push_back(since(start));
      start = Clock::now();
      raw_scan(big);
      scan_ms.push_back(since(start));
      start = Clock::now();
      raw_scan_and_listing(big);
      listing_ms.push_back(since(start));
      ratios.push_back(pass_ms.back() / scan_ms.back());
      listing_ratios.push_back(pass_ms.back() / listing_ms.back());
      std::printf("pair %2d: pass %.1f ms, scan %.1f ms, scan and listing %.1f ms; pass / (scan and listing) %.2f\n",
                  pair + 1, pass_ms.back(), scan_ms.back(), listing_ms.back(), listing_ratios.back());
    }
    const auto [low, high] = std::minmax_element(listing_ratios.begin(), listing_ratios.end());
    std::printf("pass / (scan and listing): median %.2f, range %.2f-%.2f over %zu pairs\n", median(listing_ratios),
                *low, *high, listing_ratios.size());
    state.counters["pass_median_ms"] = median(pass_ms);
    state.counters["scan_median_ms"] = median(scan_ms);
    state.counters["ratio_of_medians"] = median(pass_ms) / median(scan_ms);
    state.counters["median_pair_ratio"] = median(ratios);
    state.counters["scan_listing_median_ms"] = median(listing_ms);
    state.counters["listing_ratio_of_medians"] = median(pass_ms) / median(listing_ms);
    state.counters["listing_median_pair_ratio"] = median(listing_ratios);
  }
}

void BM_PartLedgerReads(benchmark::State& state) {
  BigFolder& big = folder();
  for (auto _ : state) benchmark::DoNotOptimize(query_down_entries_by_sqid(*big.ledger, kFolder));
}

void BM_PartSetsAndDecisions(benchmark::State& state) {
  BigFolder& big = folder();
  auto rows = query_down_entries_by_sqid(*big.ledger, kFolder);
  if (!rows) die("rows");
  for (auto _ : state) {
    state.PauseTiming();
    auto entries = big.snapshot();
    state.ResumeTiming();
    std::unordered_map<std::string, bool> here;
    here.reserve(entries.size());
    for (auto& entry : entries) here.emplace(std::move(*entry.identifier), true);
    std::size_t audits = 0;
    for (const DownRow& row : *rows) {
      ItemFacts facts;
      facts.state = row.state;
      facts.remote = here.contains(row.creation_sqid) ? RemotePlace::Here : RemotePlace::Absent;
      audits += decide_item(facts, big.link.filters, kFileTime) == ItemAction::Audit ? 1 : 0;
    }
    benchmark::DoNotOptimize(audits);
  }
}

void BM_PartReset(benchmark::State& state) {
  BigFolder& big = folder();
  for (auto _ : state) benchmark::DoNotOptimize(reset_missing_counts(*big.ledger, kFolder, big.identifiers));
}

void BM_PartAudit(benchmark::State& state) {
  BigFolder& big = folder();
  auto rows = query_down_entries_by_sqid(*big.ledger, kFolder);
  if (!rows) die("rows");
  // The files the pass audits, as it holds them: identifier and path views into its rows.
  std::vector<AuditedFile> files;
  for (const DownRow& row : *rows) {
    if (row.state == "done" && row.local_rel_path && !row.local_rel_path->empty()) {
      files.push_back({row.creation_sqid, *row.local_rel_path});
    }
  }
  for (auto _ : state) {
    auto audit = audit_files(big.engine, big.link.local_path, std::nullopt, files);
    if (!std::holds_alternative<AuditNothing>(audit)) die("files missing");
  }
}

void BM_OnePassForStrace(benchmark::State& state) {
  BigFolder& big = folder();
  for (auto _ : state) {
    auto entries = big.snapshot();
    std::fputs("pass-begin\n", stderr);
    std::fflush(stderr);
    benchmark::DoNotOptimize(big.pass(std::move(entries)));
    std::fputs("pass-end\n", stderr);
    std::fflush(stderr);
  }
}

BENCHMARK(BM_PairedPassAndScan)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SnapshotDiffPass)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_RawSqliteScan)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_RawScanAndListing)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_PartLedgerReads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartSetsAndDecisions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartReset)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartAudit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OnePassForStrace)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
