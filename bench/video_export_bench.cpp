// One export job end to end (1080p 10 s source over loopback TLS; ProRes and VP9;
// delivered into a download folder) against the same steps run directly: curl, both
// ffprobe runs, ffmpeg with the identical argument vector, mv. And N jobs queued at
// once: the most active and converting at any moment, and how many were refused.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "bench_process.h"
#include "product_server.h"
#include "video/export_job.h"
#include "video/export_queue.h"
#include "video/export_services.h"
#include "video/export_state.h"
#include "video/media_probe.h"
#include "video/tool.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaran;
using namespace tessaran::video;
using tessaran::testing::ProductServer;
using tessaran::testing::Reply;
using Clock = std::chrono::steady_clock;

fs::path make_temp_dir() { return tessaran::bench::make_temp_dir("tessaran-export-bench"); }

using tessaran::bench::run;

// An empty string comes back when the file cannot be opened, because nothing is streamed; there is
// no separate error result.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// One instance serves all the benchmarks here: it runs the product server, encodes the two source
// videos and records what the installed ffmpeg can do. Member order matters, since `ca_file` is
// built from `dir` in its initializer.
struct Stage {
  ProductServer product;
  fs::path dir = make_temp_dir();
  fs::path ca_file = dir / "ca.pem";
  InstalledToolComponent component;
  // Numbers the folders from `fresh_folder` and is never reset, so no run finds the output of an
  // earlier one.
  std::atomic<int> counter{0};

  Stage() {
    // The temporary stream closes at the end of the statement, so the certificate is fully on disk
    // before curl is pointed at it.
    std::ofstream(ca_file) << product.http().ca().ca_pem();
    // At 30 frames per second the big source has 10 * 30 = 300 frames, numbered 0 to 299, and the
    // small one 2 * 30 = 60. The trim ranges below depend on these numbers.
    for (auto [name, size, seconds] :
         {std::tuple{"big.mp4", "1920x1080", "10"}, std::tuple{"small.mp4", "320x240", "2"}}) {
      const fs::path file = dir / name;
      if (run({"ffmpeg",
               "-hide_banner",
               "-loglevel",
               "error",
               "-y",
               "-f",
               "lavfi",
               "-i",
               fmt::format("testsrc2=size={}:rate=30:duration={}", size, seconds),
               "-f",
               "lavfi",
               "-i",
               fmt::format("sine=frequency=440:duration={}", seconds),
               "-c:v",
               "libx264",
               "-pix_fmt",
               "yuv420p",
               "-c:a",
               "aac",
               "-shortest",
               file.string()}) != 0) {
        std::abort();
      }
      // Shared ownership keeps the bytes alive after this loop pass, for as long as the route's
      // handler exists, and copying the handler does not copy the video.
      auto bytes = std::make_shared<const std::string>(read_all(file));
      product.http().route("GET", fmt::format("/src/{}", name), [bytes](const tessaran::testing::RecordedRequest&) {
        Reply reply = Reply::text(200, *bytes);
        reply.content_type = "video/mp4";
        return reply;
      });
    }
    // These encoder and filter lists go both to the engines and to the direct steps, so both sides
    // build their ffmpeg arguments from the same capabilities.
    auto capabilities = probe_ffmpeg_tool("/usr/bin/ffmpeg");
    if (!capabilities) std::abort();
    component = {std::string(kComponentVersion), "/usr/bin/ffmpeg", "/usr/bin/ffprobe", capabilities->encoders,
                 capabilities->filters};
  }
  ~Stage() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path fresh_folder() {
    const fs::path folder = dir / fmt::format("out{}", counter++);
    fs::create_directories(folder);
    return folder;
  }
  // Carries no port, unlike the URLs given to curl, which name the server's port and pair it with
  // a matching `--resolve` entry.
  std::string url(const char* name) const { return fmt::format("https://{}/src/{}", ProductServer::kMediaHost, name); }
};

Stage& stage() {
  // Built on the first call and kept until the process exits. The benchmarks call `stage()` before
  // their loops so that encoding the sources is not timed.
  static Stage s;
  return s;
}

// `prores` picks between 10-bit ProRes 422 in a MOV and VP9 at a set bitrate in a WebM without
// audio. The direct steps take their output settings from here too, so both sides convert to the
// same format.
ExportRequest make_request(const std::string& id, const char* source, bool prores) {
  ExportRequest r;
  r.id = id;
  r.url = *Url::parse(stage().url(source));
  if (prores) {
    r.output.container = ExportContainer::mov;
    r.output.video.codec = VideoCodec::prores;
    r.output.video.bit_depth = 10;
    r.output.video.profile = VideoProfile::prores_422;
  } else {
    r.output.container = ExportContainer::webm;
    r.output.video.codec = VideoCodec::vp9;
    r.output.video.rate = {Rate::Mode::Bitrate, 4000};
    r.output.audio.codec = AudioCodec::none;
  }
  r.trim = TrimFrames{0, 299};  // the whole source, so both probes run
  return r;
}

// Services for a bench engine: jobs on threads of their own, pages counted.
struct BenchEngine {
  // `wait()` has to return before this object is destroyed, because the job threads are detached
  // and use its members through `this`.
  ExportEngine engine;
  fs::path downloads = stage().fresh_folder();
  fs::path work = stage().fresh_folder();
  std::mutex mutex;
  std::condition_variable idle;
  // Tasks handed to `spawn` and not yet finished; guarded by `mutex`, like the peaks, `spawned`
  // and `first_seen`.
  int running = 0;
  int most_active = 0;
  int most_converting = 0;
  // Counts every task ever started and never goes down, so the number of requests minus this gives
  // the jobs that were refused a start.
  int spawned = 0;
  // When each phase was first seen, for the first job.
  std::map<std::string, Clock::time_point> first_seen;
  // Zero point for the times in `first_seen`, taken before the constructor body installs the
  // component and services.
  Clock::time_point started = Clock::now();

  BenchEngine() {
    **engine.component.lock() = stage().component;
    auto services = std::make_shared<ExportServices>();
    services->spawn = [this](std::function<void()> task) {
      {
        // Counted on the calling thread before the new one exists; counting inside the thread
        // would let `wait()` see zero and return before the task had begun.
        std::lock_guard lock(mutex);
        ++running;
        ++spawned;
      }
      std::thread([this, task = std::move(task)] {
        // Runs without the mutex, which `emit` also takes and which is not recursive.
        task();
        std::lock_guard lock(mutex);
        --running;
        // Notifying with the mutex still held means `wait()` cannot return, and the condition
        // variable cannot be destroyed, until this call is over.
        idle.notify_all();
      }).detach();
    };
    services->pages.emit = [this](const std::string& label, const std::string&,
                                  const nlohmann::ordered_json& payload) -> Result<void> {
      // Only the main page's payload is counted; other labels report success and change nothing.
      if (label != "main") return {};
      int active = 0;
      int converting = 0;
      for (const auto& job : payload["jobs"]) {
        const auto phase = job["phase"].get<std::string>();
        // Each comparison adds 0 or 1. Jobs in the phases converting, preparing and done give
        // `active` 2 and `converting` 1.
        active += phase != "done" && phase != "failed" && phase != "canceled";
        converting += phase == "converting";
      }
      std::lock_guard lock(mutex);
      // `try_emplace` keeps the first time a phase appears and ignores repeats. Only the job at
      // index 0 is followed, and the check for an empty list must come before that index is used.
      if (!payload["jobs"].empty())
        first_seen.try_emplace(payload["jobs"][0]["phase"].get<std::string>(), Clock::now());
      most_active = std::max(most_active, active);
      most_converting = std::max(most_converting, converting);
      return {};
    };
    services->work_root = [this]() -> std::optional<fs::path> { return work; };
    services->download_directory = [this]() -> Result<fs::path> { return downloads; };
    **engine.services.lock() = services;
  }
  void wait() {
    std::unique_lock lock(mutex);
    // Returns at once when nothing is running, also when no task was ever spawned.
    idle.wait(lock, [this] { return running == 0; });
  }
};

// Argument 0 exports ProRes and 1 VP9. Building the engine is inside the timed loop, so its setup
// counts towards the job.
void BM_ExportJob(benchmark::State& state) {
  const bool prores = state.range(0) == 0;
  stage();
  for (auto _ : state) {
    BenchEngine bench;
    enqueue_export_job(bench.engine, make_request("bench-0001", "big.mp4", prores));
    bench.wait();
    auto jobs = build_media_export_state(bench.engine).jobs;
    if (jobs.empty() || jobs[0].phase != ExportPhase::done) state.SkipWithError("the export failed");
    // Seconds from the engine's construction until the phase was first shown, or 0 if it never
    // was.
    auto at = [&](const char* phase) {
      auto found = bench.first_seen.find(phase);
      return found == bench.first_seen.end() ? 0.0
                                             : std::chrono::duration<double>(found->second - bench.started).count();
    };
    state.counters["t_preparing"] = at("preparing");
    state.counters["t_converting"] = at("converting");
    state.counters["t_done"] = at("done");
  }
  state.SetLabel(prores ? "prores" : "vp9");
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The direct steps once; false when a step failed.
bool direct_steps(bool prores) {
  Stage& s = stage();
  const std::string host = std::string(ProductServer::kMediaHost);
  // Sends the host name to loopback while curl still checks the certificate against that name, so
  // the TLS work stays part of the direct run.
  const std::string resolve = fmt::format("{}:{}:127.0.0.1", host, s.product.port());
  const std::string url = fmt::format("https://{}:{}/src/big.mp4", host, s.product.port());
  const fs::path folder = s.fresh_folder();
  // Both folders lie under the stage's directory, so the final `mv` is a rename within one file
  // system and not a copy.
  const fs::path downloads = s.fresh_folder();
  const fs::path source = folder / "source.mp4";
  const fs::path output = folder / (prores ? "output.mov" : "output.webm");
  if (run({"curl", "-sS", "--fail", "--cacert", s.ca_file.string(), "--resolve", resolve, "-o", source.string(),
           url}) != 0) {
    return false;
  }
  auto facts = probe_media(source, s.component);
  auto packets = run_probe_tool(s.component.ffprobe, packet_probe_arguments(source));
  if (!facts || !packets) return false;
  // The cut-off falls back to 0 when the probe gave no start time, while the window below receives
  // the optional value itself.
  auto listing = drop_packets_before(parse_packet_listing(packets->stdout_bytes), facts->start_time_us.value_or(0));
  // The same frames 0 to 299 as the trim in `make_request`, so both sides convert the same
  // stretch.
  auto window = frame_range_window(listing, 0, 299, facts->start_time_us);
  if (!window) return false;
  // Never queued; only its `output` settings are read.
  auto request = make_request("direct", "big.mp4", prores);
  auto arguments = build_ffmpeg_arguments(
      request.output, *facts, {s.component.encoders, s.component.filters}, source.string(), output.string(),
      TrimWindow{static_cast<std::uint64_t>(window->start_us), static_cast<std::uint64_t>(window->length_us)});
  if (!arguments) return false;
  process::ChildProcess::Spec spec;
  spec.program = "/usr/bin/ffmpeg";
  spec.args = arguments->arguments;
  auto done = process::run_to_completion(spec, {});
  if (!done || !done->status.success()) return false;
  return run({"mv", output.string(), (downloads / output.filename()).string()}) == 0;
}

// The engine is also torn down before this returns, so a caller's clock covers setup, export and
// teardown.
bool one_job(bool prores) {
  BenchEngine bench;
  enqueue_export_job(bench.engine, make_request("bench-0001", "big.mp4", prores));
  bench.wait();
  auto jobs = build_media_export_state(bench.engine).jobs;
  return !jobs.empty() && jobs[0].phase == ExportPhase::done;
}

// Needs at least one value. Five values give index 2, the middle one; an even count gives the
// upper of the two middle values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Job and direct steps alternated, five pairs, so both see the same machine load.
void BM_PairedJobAndDirect(benchmark::State& state) {
  const bool prores = state.range(0) == 0;
  stage();
  for (auto _ : state) {
    std::vector<double> job_times, direct_times, ratios;
    for (int pair = 0; pair < 5; ++pair) {
      auto start = Clock::now();
      if (!one_job(prores)) state.SkipWithError("the export failed");
      job_times.push_back(seconds_since(start));
      start = Clock::now();
      if (!direct_steps(prores)) state.SkipWithError("a direct step failed");
      direct_times.push_back(seconds_since(start));
      ratios.push_back(job_times.back() / direct_times.back());
    }
    state.counters["job_median_s"] = median(job_times);
    state.counters["direct_median_s"] = median(direct_times);
    // Differs from the median of the pair ratios when load shifts between pairs. Job times 4, 6,
    // 10 against direct times 4, 6, 5 give 6 / 5 = 1.2 here, but ratios 1, 1, 2 and so a median of
    // 1.
    state.counters["ratio_of_medians"] = median(job_times) / median(direct_times);
    state.counters["median_pair_ratio"] = median(ratios);
  }
  state.SetLabel(prores ? "prores" : "vp9");
}

// The same steps as `direct_steps`, with the ffmpeg run also timed alone, so that conversion can
// be told apart from download, probing and moving.
void BM_DirectSteps(benchmark::State& state) {
  const bool prores = state.range(0) == 0;
  Stage& s = stage();
  const std::string host = std::string(ProductServer::kMediaHost);
  const std::string resolve = fmt::format("{}:{}:127.0.0.1", host, s.product.port());
  const std::string url = fmt::format("https://{}:{}/src/big.mp4", host, s.product.port());
  for (auto _ : state) {
    const fs::path folder = s.fresh_folder();
    const fs::path downloads = s.fresh_folder();
    const fs::path source = folder / "source.mp4";
    const fs::path output = folder / (prores ? "output.mov" : "output.webm");
    if (run({"curl", "-sS", "--fail", "--cacert", s.ca_file.string(), "--resolve", resolve, "-o", source.string(),
             url}) != 0) {
      state.SkipWithError("curl failed");
      // `SkipWithError` only marks the run as failed; leaving the loop takes the `break`.
      break;
    }
    auto facts = probe_media(source, s.component);
    auto packets = run_probe_tool(s.component.ffprobe, packet_probe_arguments(source));
    if (!facts || !packets) {
      state.SkipWithError("probe failed");
      break;
    }
    auto listing = drop_packets_before(parse_packet_listing(packets->stdout_bytes), facts->start_time_us.value_or(0));
    auto window = frame_range_window(listing, 0, 299, facts->start_time_us);
    auto request = make_request("direct", "big.mp4", prores);
    auto arguments = build_ffmpeg_arguments(
        request.output, *facts, {s.component.encoders, s.component.filters}, source.string(), output.string(),
        TrimWindow{static_cast<std::uint64_t>(window->start_us), static_cast<std::uint64_t>(window->length_us)});
    const auto converting = Clock::now();
    std::vector<std::string> argv{"/usr/bin/ffmpeg"};
    argv.insert(argv.end(), arguments->arguments.begin(), arguments->arguments.end());
    process::ChildProcess::Spec spec;
    // The program and its arguments are separate fields, so the first element is split off again
    // and ffmpeg does not receive its own path as an argument.
    spec.program = argv[0];
    spec.args.assign(argv.begin() + 1, argv.end());
    auto done = process::run_to_completion(spec, {});
    if (!done || !done->status.success()) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
    const auto converted = Clock::now();
    run({"mv", output.string(), (downloads / output.filename()).string()});
    state.counters["t_convert_run"] = std::chrono::duration<double>(converted - converting).count();
  }
  state.SetLabel(prores ? "prores" : "vp9");
}

void BM_QueuedAtOnce(benchmark::State& state) {
  const int jobs = static_cast<int>(state.range(0));
  stage();
  // Declared outside the loop because the engine holding the figures is gone by the time the
  // counters are set.
  int refused = 0;
  int most_active = 0;
  int most_converting = 0;
  for (auto _ : state) {
    BenchEngine bench;
    // The tool runs log their start and end, to find the most running at once.
    const fs::path runs = bench.work / "runs.log";
    const fs::path wrapper = bench.work / "ffmpeg";
    // Each run appends its start time in nanoseconds with 1 and its end time with -1. The script
    // exits with ffmpeg's own status, so a failed conversion still looks failed to the job.
    std::ofstream(wrapper) << fmt::format(
        "#!/bin/sh\necho \"$(date +%s%N) 1\" >> '{0}'\n/usr/bin/ffmpeg \"$@\"\nrc=$?\necho \"$(date +%s%N) -1\" >> "
        "'{0}'\nexit $rc\n",
        runs.string());
    // A newly written file has no execute permission, and the engine's ffmpeg path is pointed at
    // this script next.
    fs::permissions(wrapper, fs::perms(0755));
    (**bench.engine.component.lock())->ffmpeg = wrapper;
    for (int i = 0; i < jobs; ++i) {
      auto request = make_request(fmt::format("queued-{:03}", i), "small.mp4", true);
      // No trim: the default range ends at frame 299, while the small source has only 60 frames.
      request.trim = std::monostate{};
      enqueue_export_job(bench.engine, request);
    }
    bench.wait();
    refused = jobs - bench.spawned;
    most_active = bench.most_active;
    std::vector<std::pair<long long, int>> events;
    std::ifstream in(runs);
    long long when = 0;
    int delta = 0;
    while (in >> when >> delta) events.emplace_back(when, delta);
    // Pairs sort by time and then by change, so at equal times an end (-1) comes before a start
    // (1) and runs that merely touch do not count as overlapping.
    std::sort(events.begin(), events.end());
    int now = 0;
    most_converting = 0;
    // A running sum whose peak is the answer: changes 1, 1, -1, 1, -1, -1 give 1, 2, 1, 2, 1, 0,
    // so at most 2 ran at once.
    for (const auto& [at, change] : events) most_converting = std::max(most_converting, now += change);
  }
  state.counters["queue_full"] = refused;
  state.counters["most_active"] = most_active;
  state.counters["most_converting"] = most_converting;
}

// Real time is used because the work happens in other threads and child processes, which the
// benchmark thread's CPU time would miss. Five repetitions of one export each feed the reported
// aggregates.
BENCHMARK(BM_ExportJob)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DirectSteps)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// No repetitions here, as the function already alternates five pairs and reports their medians.
BENCHMARK(BM_PairedJobAndDirect)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueuedAtOnce)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
