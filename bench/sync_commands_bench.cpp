// The Sync pane's two long file walks against the system's tools on the same trees:
// measuring a folder of 100,000 files (`du -sb`), and moving a folder of 10,000 files
// (1 GiB) from a tmpfs to the disk (`cp -a` then `rm -r`). The move flushes the target
// volume once before it removes the source, which `cp -a` never does, so the move is
// also set against `cp -a`, `sync -f` on the target, then `rm -r`.
//
// Runs alternate so load on the machine hits both sides alike; each side's median wall
// time and the ratios are the counters (goal: at most 1.5 times the tool's). Every move
// starts from a fresh source and a flushed target volume.
//
//   build/bench/bench/sync_commands_bench                                  # median of 5
//   TESSARAN_BENCH_REPEATS=9 build/bench/bench/sync_commands_bench

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "sync/sync.h"

namespace {

namespace stdfs = std::filesystem;
using namespace tessaran::sync;
using Clock = std::chrono::steady_clock;

constexpr int kMeasureFiles = 100'000;
constexpr std::size_t kMeasureFileBytes = 100;
constexpr int kMoveFiles = 10'000;
constexpr std::size_t kMoveFileBytes = (std::size_t(1) << 30) / kMoveFiles;

int repeats() {
  const char* given = std::getenv("TESSARAN_BENCH_REPEATS");
  const int n = given != nullptr ? std::atoi(given) : 0;
  return n > 0 ? n : 5;
}

stdfs::path fresh(const stdfs::path& base, const char* name) {
  stdfs::path folder = base / fmt::format("{}-{}", name, ::getpid());
  stdfs::remove_all(folder);
  stdfs::create_directories(folder);
  return folder;
}

void fill(const stdfs::path& folder, int files, std::size_t bytes) {
  const std::string content(bytes, 'x');
  for (int i = 0; i < files; ++i) {
    const stdfs::path sub = folder / fmt::format("d{:03}", i % 100);
    stdfs::create_directories(sub);
    std::ofstream(sub / fmt::format("f{:06}.bin", i), std::ios::binary) << content;
  }
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    fmt::print(stderr, "failed: {}\n", command);
    std::abort();
  }
}

double ms_of(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Writes back everything dirty on the volume of `path`, so no run pays for an earlier one.
void flush_volume(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) std::abort();
  ::syncfs(fd);
  ::close(fd);
}

const stdfs::path& measure_tree() {
  static const stdfs::path tree = [] {
    stdfs::path folder = fresh(stdfs::temp_directory_path(), "measure-bench");
    fill(folder, kMeasureFiles, kMeasureFileBytes);
    return folder;
  }();
  return tree;
}

void BM_LocalFolderSize(benchmark::State& state) {
  const stdfs::path& tree = measure_tree();
  const std::string du = fmt::format("du -sb '{}' > /dev/null", tree.string());
  auto ours = [&] {
    const FolderUsage usage = measure_local_folder(tree);
    if (usage.files != kMeasureFiles || usage.bytes != kMeasureFiles * kMeasureFileBytes) std::abort();
  };
  // Both sides start from the same warm caches.
  ours();
  run(du);
  for (auto _ : state) {
    std::vector<double> ours_ms;
    std::vector<double> du_ms;
    for (int i = 0; i < repeats(); ++i) {
      if (i % 2 == 0) {
        ours_ms.push_back(ms_of(ours));
        du_ms.push_back(ms_of([&] { run(du); }));
      } else {
        du_ms.push_back(ms_of([&] { run(du); }));
        ours_ms.push_back(ms_of(ours));
      }
    }
    state.SetIterationTime(median(ours_ms) / 1000);
    state.counters["ours_ms"] = median(ours_ms);
    state.counters["du_ms"] = median(du_ms);
    state.counters["ratio"] = median(ours_ms) / median(du_ms);
  }
}

enum class Mover { Ours, CpRm, CpSyncRm };

// One move of a fresh 1 GiB tree from the tmpfs to the disk, timed alone.
double move_once(Mover mover) {
  const stdfs::path source = fresh("/dev/shm", "move-bench-src") / "Beach";
  fill(source, kMoveFiles, kMoveFileBytes);
  const stdfs::path target_parent = fresh(stdfs::temp_directory_path(), "move-bench-dst");
  flush_volume(target_parent);
  const double ms = ms_of([&] {
    switch (mover) {
      case Mover::Ours:
        if (auto moved = move_local_folder(source, target_parent / "Beach", false); !moved) {
          fmt::print(stderr, "move failed: {}\n", moved.error());
          std::abort();
        }
        break;
      case Mover::CpRm:
        run(fmt::format("cp -a '{}' '{}' && rm -r '{}'", source.string(), target_parent.string(), source.string()));
        break;
      case Mover::CpSyncRm:
        run(fmt::format("cp -a '{}' '{}' && sync -f '{}' && rm -r '{}'", source.string(), target_parent.string(),
                        target_parent.string(), source.string()));
        break;
    }
  });
  if (stdfs::exists(source) || !stdfs::exists(target_parent / "Beach" / "d099" / "f009999.bin")) std::abort();
  stdfs::remove_all(source.parent_path());
  stdfs::remove_all(target_parent);
  return ms;
}

void BM_MoveAcrossFileSystems(benchmark::State& state) {
  if (!stdfs::is_directory("/dev/shm")) return state.SkipWithError("no tmpfs at /dev/shm");
  const Mover order[] = {Mover::Ours, Mover::CpRm, Mover::CpSyncRm};
  for (auto _ : state) {
    std::vector<double> ms[3];
    for (int i = 0; i < repeats(); ++i) {
      // Each of the three goes first, second and third in turn.
      for (int k = 0; k < 3; ++k) {
        const Mover mover = order[(i + k) % 3];
        ms[static_cast<int>(mover)].push_back(move_once(mover));
      }
    }
    const double ours = median(ms[0]);
    state.SetIterationTime(ours / 1000);
    state.counters["ours_ms"] = ours;
    state.counters["cp_rm_ms"] = median(ms[1]);
    state.counters["cp_sync_rm_ms"] = median(ms[2]);
    state.counters["ratio"] = ours / median(ms[1]);
    state.counters["ratio_synced"] = ours / median(ms[2]);
  }
}

}  // namespace

// The measuring tree stays for the program's life; it goes when the program ends.
struct RemoveMeasureTree {
  ~RemoveMeasureTree() {
    std::error_code ignored;
    stdfs::remove_all(stdfs::temp_directory_path() / fmt::format("measure-bench-{}", ::getpid()), ignored);
  }
} remove_measure_tree;

BENCHMARK(BM_LocalFolderSize)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MoveAcrossFileSystems)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
