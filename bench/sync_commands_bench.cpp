// The Sync pane's two long file walks against the system's tools on the same trees:
// measuring a folder of 100,000 files (`du -sb`), and moving a folder of 10,000 files
// (1 GiB) from a tmpfs to the disk (`cp -a` then `rm -r`). Each pair runs on a fresh
// tree; compare the two times of a pair (goal: at most 1.5 times the tool's).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <fmt/format.h>

#include "sync/sync.h"

namespace {

namespace stdfs = std::filesystem;
using namespace tessaran::sync;

constexpr int kMeasureFiles = 100'000;
constexpr int kMoveFiles = 10'000;
constexpr std::size_t kMoveFileBytes = (std::size_t(1) << 30) / kMoveFiles;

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

int run(const std::string& command) { return std::system(command.c_str()); }

const stdfs::path& measure_tree() {
  static const stdfs::path tree = [] {
    stdfs::path folder = fresh(stdfs::temp_directory_path(), "measure-bench");
    fill(folder, kMeasureFiles, 100);
    return folder;
  }();
  return tree;
}

void BM_LocalFolderSize(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(measure_local_folder(measure_tree()));
}
void BM_DuSb(benchmark::State& state) {
  for (auto _ : state) run(fmt::format("du -sb '{}' > /dev/null", measure_tree().string()));
}

void move_pair(benchmark::State& state, bool ours) {
  const stdfs::path shm = "/dev/shm";
  if (!stdfs::is_directory(shm)) return state.SkipWithError("no tmpfs at /dev/shm");
  for (auto _ : state) {
    state.PauseTiming();
    const stdfs::path source = fresh(shm, "move-bench-src") / "Beach";
    fill(source, kMoveFiles, kMoveFileBytes);
    const stdfs::path target_parent = fresh(stdfs::temp_directory_path(), "move-bench-dst");
    state.ResumeTiming();
    if (ours) {
      if (auto moved = move_local_folder(source, target_parent / "Beach", false); !moved) {
        state.SkipWithError(moved.error().c_str());
      }
    } else {
      run(fmt::format("cp -a '{}' '{}' && rm -r '{}'", source.string(), target_parent.string(), source.string()));
    }
    state.PauseTiming();
    stdfs::remove_all(source.parent_path());
    stdfs::remove_all(target_parent);
    state.ResumeTiming();
  }
}
void BM_MoveAcrossFileSystems(benchmark::State& state) { move_pair(state, true); }
void BM_CpThenRm(benchmark::State& state) { move_pair(state, false); }

}  // namespace

// The measuring tree stays for the program's life; it goes when the program ends.
struct RemoveMeasureTree {
  ~RemoveMeasureTree() {
    std::error_code ignored;
    stdfs::remove_all(stdfs::temp_directory_path() / fmt::format("measure-bench-{}", ::getpid()), ignored);
  }
} remove_measure_tree;

BENCHMARK(BM_LocalFolderSize)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DuSb)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MoveAcrossFileSystems)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CpThenRm)->Unit(benchmark::kMillisecond)->Iterations(2);
