// The folder watcher on real inotify: 10,000 files written in bursts into a watched
// folder, each handed on once its size settles. Reports the hand-on latency after a
// file's last write (median and maximum) and the CPU of one debounce pass over 10,000
// pending files.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sync/engine/folder_watcher.h"

namespace {

namespace stdfs = std::filesystem;
using namespace tessaran::sync;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 10'000;
constexpr int kBurst = 500;

// Clears anything left under the same name, so a run starts from an empty folder even when a
// process id is reused.
stdfs::path fresh_folder(const char* name) {
  stdfs::path folder = stdfs::temp_directory_path() / fmt::format("{}-{}", name, ::getpid());
  stdfs::remove_all(folder);
  stdfs::create_directories(folder);
  return folder;
}

// Starts the watcher before the first write, writes all the files, then drains the channel. A
// latency ends when this thread takes the message from the channel, and draining begins only after
// the last file is written.
void BM_HandOnLatency(benchmark::State& state) {
  for (auto _ : state) {
    const stdfs::path folder = fresh_folder("watcher-bench");
    WatchChannel channel = WatchChannel::make();
    SyncLink link;
    link.folder_reference = "bench";
    link.local_path = folder.string();
    auto watcher = FolderWatcher::start(link, channel.sender);
    if (!watcher) {
      state.SkipWithError(watcher.error().c_str());
      return;
    }
    std::map<std::string, Clock::time_point> last_write;
    for (int first = 0; first < kFiles; first += kBurst) {
      for (int i = first; i < std::min(kFiles, first + kBurst); ++i) {
        const std::string name = fmt::format("f{:05}.bin", i);
        // Sizes run from 64 to 575 bytes. The temporary stream closes at the end of this
        // statement, so the time stored next is taken after the data has been written out.
        std::ofstream(folder / name, std::ios::binary) << std::string(64 + i % 512, 'x');
        last_write[name] = Clock::now();
      }
    }
    std::vector<double> latencies;
    // Ends at 10,000 latencies or after 30 s without a message; in the second case handed_on shows
    // the shortfall.
    while (latencies.size() < static_cast<std::size_t>(kFiles)) {
      auto message = channel.receiver.receive_for(std::chrono::milliseconds(30'000));
      if (!message) break;
      if (message->kind != WatchKind::Changed) continue;
      auto written = last_write.find(message->relative_path.string());
      if (written == last_write.end()) continue;
      latencies.push_back(std::chrono::duration<double>(Clock::now() - written->second).count());
    }
    (*watcher)->stop();
    stdfs::remove_all(folder);
    std::sort(latencies.begin(), latencies.end());
    state.counters["handed_on"] = static_cast<double>(latencies.size());
    if (!latencies.empty()) {
      // With 10,000 values this is index 5000, the upper of the two middle ones.
      state.counters["median_s"] = latencies[latencies.size() / 2];
      state.counters["max_s"] = latencies.back();
    }
  }
}
// Real time is used because the thread mostly waits for messages, which CPU time would hardly
// show.
BENCHMARK(BM_HandOnLatency)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One debounce pass over 10,000 pending files, none of them due yet.
void BM_DebouncePassCpu(benchmark::State& state) {
  const stdfs::path folder = fresh_folder("watcher-bench-pass");
  for (int i = 0; i < kFiles; ++i) std::ofstream(folder / fmt::format("f{:05}.bin", i)) << "x";
  WatchChannel channel = WatchChannel::make();
  SyncLink link;
  link.folder_reference = "bench";
  link.local_path = folder.string();
  ChangeHandler handler;
  FolderWatcherOptions options;
  // Stands in for the system's change watcher and reports nothing, so the only notification is the
  // one sent by hand below.
  struct Idle final : ChangeWatcher {
    tessaran::Result<void> watch(const stdfs::path&) override { return {}; }
    void stop() override {}
  };
  // Keeps the watcher's own handler in the local variable. The capture is by reference, so handler
  // must outlive the call to start, and start must have filled it before it is used below.
  options.make_change_watcher = [&handler](ChangeHandler given) -> tessaran::Result<std::unique_ptr<ChangeWatcher>> {
    handler = std::move(given);
    return std::unique_ptr<ChangeWatcher>(std::make_unique<Idle>());
  };
  // With no background thread, the passes in the timed loop are the only ones.
  options.start_debounce_thread = false;
  auto watcher = FolderWatcher::start(link, channel.sender, options);
  if (!watcher) {
    state.SkipWithError(watcher.error().c_str());
    return;
  }
  // One notification carries all 10,000 paths and is delivered before timing starts.
  ChangeNotification all{std::nullopt, ChangeKind::Created, {}};
  for (int i = 0; i < kFiles; ++i) all.paths.push_back((*watcher)->root() / fmt::format("f{:05}.bin", i));
  handler(all);
  for (auto _ : state) benchmark::DoNotOptimize((*watcher)->debounce_pass());
  // Read after the loop: a value of 10,000 shows that the timed passes left the whole set pending.
  state.counters["pending"] = static_cast<double>((*watcher)->pending_count());
  (*watcher)->stop();
  stdfs::remove_all(folder);
}
BENCHMARK(BM_DebouncePassCpu)->Unit(benchmark::kMicrosecond);

}  // namespace
