// Frame scrubbing on a 1080p 30 fps 60 s H.264 source over loopback TLS: time to the
// first frame (open to the first push whose ready run holds frame 0) against curl,
// both ffprobe runs and the first ffmpeg run with identical arguments; frames per
// second over a full ±5 s window against the same ffmpeg runs direct; and a drag of
// 60 seeks a second for 2 s: tool runs started and time until the last focus is ready.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "bench_process.h"
#include "product_server.h"
#include "video/export_engine.h"
#include "video/scrub_events.h"
#include "video/scrub_extraction.h"
#include "video/scrub_folders.h"
#include "video/scrub_session.h"
#include "video/scrub_state.h"
#include "video/scrub_window.h"
#include "video/tool.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaran;
using namespace tessaran::video;
using tessaran::testing::ProductServer;
using tessaran::testing::Reply;
using Clock = std::chrono::steady_clock;

using tessaran::bench::run;

// What all the scrub benchmarks share: a temporary folder, a one-minute test clip encoded into it,
// the server that hands the clip out from memory, and the tool paths with their probed
// capabilities. Any failure while it is built aborts the program, since no benchmark could run
// without it.
struct Stage {
  ProductServer product;
  fs::path dir;
  // The server's CA certificate as a file, for the curl run in direct(), which checks the server's
  // TLS certificate against it.
  fs::path ca_file;
  fs::path counting_ffmpeg;  // counts its starts, then runs the real tool
  fs::path starts;
  InstalledToolComponent component;
  // Numbers the work folders of World and direct() alike, so no two runs share a folder and none
  // finds frames left by an earlier one.
  std::atomic<int> counter{0};

  Stage() {
    std::string pattern = (fs::temp_directory_path() / "tessaran-scrub-bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    ca_file = dir / "ca.pem";
    std::ofstream(ca_file) << product.http().ca().ca_pem();
    const fs::path source = dir / "source.mp4";
    // At 30 fps, -g 60 puts keyframes at most 2 s apart, which bounds how far back a decoder must
    // start to reach a given frame. The clip has 60 * 30 = 1800 frames.
    if (run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "testsrc2=size=1920x1080:rate=30:duration=60", "-c:v", "libx264", "-preset", "veryfast", "-g", "60",
             "-pix_fmt", "yuv420p", source.string()}) != 0) {
      std::abort();
    }
    std::ifstream in(source, std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    // The route's handler shares ownership of the bytes, so they live as long as the handler and a
    // request reads nothing from disk.
    auto bytes = std::make_shared<const std::string>(std::move(read).str());
    product.http().route("GET", "/src/source.mp4", [bytes](const tessaran::testing::RecordedRequest&) {
      Reply reply = Reply::text(200, *bytes);
      reply.content_type = "video/mp4";
      return reply;
    });
    starts = dir / "starts";
    counting_ffmpeg = dir / "ffmpeg";
    // Each start appends one newline to the starts file, which BM_ScrubDrag counts. The exec
    // replaces the shell, so the caller gets ffmpeg's own output and exit status from the process
    // it started.
    std::ofstream(counting_ffmpeg) << fmt::format("#!/bin/sh\necho >> '{}'\nexec /usr/bin/ffmpeg \"$@\"\n",
                                                  starts.string());
    fs::permissions(counting_ffmpeg, fs::perms(0755));
    auto capabilities = probe_ffmpeg_tool("/usr/bin/ffmpeg");
    if (!capabilities) std::abort();
    component = {std::string(kComponentVersion), "/usr/bin/ffmpeg", "/usr/bin/ffprobe", capabilities->encoders,
                 capabilities->filters};
  }
  ~Stage() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string url() const { return fmt::format("https://{}/src/source.mp4", ProductServer::kMediaHost); }
};

// Built on the first call and kept until the program exits. The benchmarks call it before their
// timed loop, so that encoding the clip is not measured.
Stage& stage() {
  static Stage s;
  return s;
}

// One scrub world: engines, a cache folder, pushes observed.
struct World {
  // The three engines are declared before the preparation, which keeps plain pointers to them, so
  // they are destroyed after it.
  ScrubEngine scrub;
  FrameSessionState frames;
  ExportEngine exporter;
  ScrubPreparation preparation;
  std::mutex mutex;
  std::condition_variable changed;
  // Tasks handed to threads and not yet finished; drain() waits for it to reach zero.
  std::atomic<int> tasks{0};

  explicit World(const fs::path& ffmpeg) {
    auto component = stage().component;
    // Only the ffmpeg path is swapped. The encoders and filters stay those probed from the real
    // tool, which hold for the counting script too because it runs that tool.
    component.ffmpeg = ffmpeg;
    **exporter.component.lock() = component;
    const fs::path root = stage().dir / fmt::format("cache{}", stage().counter++) / "scrub";
    if (!reset_scrub_cache(root)) std::abort();
    preparation.engine = &scrub;
    preparation.frames = &frames;
    preparation.export_engine = &exporter;
    preparation.scrub_root = root;
    preparation.push_state = [this] {
      // Taking the mutex closes the gap between a waiter's check and its sleep, where a
      // notification would be lost. wait_until() runs its check with this mutex held, and holds()
      // then locks the sessions, so a push must not come from a thread that still has the sessions
      // locked.
      std::lock_guard lock(mutex);
      changed.notify_all();
    };
  }
  void event(std::string_view name, nlohmann::ordered_json payload) {
    handle_video_frames_event(
        preparation, name, payload, [](const Url&) { return true; },
        [this](std::function<void()> task) {
          // Counted before the thread exists, so a drain() right after an event cannot read zero
          // while a task is about to start. The threads are detached and use this World, so each
          // benchmark drains before its World goes out of scope.
          ++tasks;
          std::thread([this, task = std::move(task)] {
            task();
            --tasks;
            std::lock_guard lock(mutex);
            changed.notify_all();
          }).detach();
        });
  }
  // Checks again after each push or finished task, and returns after five minutes at the latest.
  template <class F>
  void wait_until(F done) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::minutes(5), [&] { return done(); });
  }
  // Whether every frame from lo to hi, both included, is extracted. A session that does not exist
  // yet counts as not holding them, so this can be asked right after the open event.
  bool holds(std::uint32_t lo, std::uint32_t hi, bool need_ready = true) {
    auto sessions = scrub.sessions.lock();
    if (!sessions || !(*sessions)->contains("bench-0001")) return false;
    const auto& session = (*sessions)->at("bench-0001");
    if (need_ready && session.phase != ScrubPhase::ready) return false;
    for (std::uint32_t n = lo; n <= hi; ++n) {
      if (!session.extracted.contains(n)) return false;
    }
    return true;
  }
  void drain() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return tasks.load() == 0; });
  }
};

void BM_ScrubFirstFrame(benchmark::State& state) {
  stage();
  for (auto _ : state) {
    // Setting up the World and its empty cache folder is part of the timed span; closing the
    // session and draining are not.
    World world("/usr/bin/ffmpeg");
    world.event("video-frames-open", {{"id", "bench-0001"}, {"url", stage().url()}});
    world.wait_until([&] { return world.holds(0, 0); });
    state.PauseTiming();
    world.event("video-frames-close", {{"id", "bench-0001"}});
    world.drain();
    state.ResumeTiming();
  }
}

// The direct steps; `all_runs` runs every run of the first plan, not only the first.
void direct(benchmark::State& state, bool all_runs) {
  Stage& s = stage();
  const std::string host = std::string(ProductServer::kMediaHost);
  // Makes curl connect to the loopback address while still using the media host's name, which the
  // TLS certificate is checked against.
  const std::string resolve = fmt::format("{}:{}:127.0.0.1", host, s.product.port());
  const std::string url = fmt::format("https://{}:{}/src/source.mp4", host, s.product.port());
  std::size_t frames_made = 0;
  for (auto _ : state) {
    const fs::path work = s.dir / fmt::format("direct{}", s.counter++);
    fs::create_directories(work / "frames");
    const fs::path source = work / "source.bin";
    if (run({"curl", "-sS", "--fail", "--cacert", s.ca_file.string(), "--resolve", resolve, "-o", source.string(),
             url}) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    auto facts_run = run_probe_tool(s.component.ffprobe, probe_arguments(source));
    auto packets_run = run_probe_tool(s.component.ffprobe, packet_probe_arguments(source));
    auto facts = read_probe_facts(facts_run->stdout_bytes);
    auto index = drop_packets_before(parse_packet_listing(packets_run->stdout_bytes), facts->start_time_us.value_or(0));
    state.PauseTiming();
    // A session filled in by hand from the probe results, just enough to ask the real planner for
    // its runs. This is done with the clock stopped, so that the direct figure stays that of the
    // tools and the reading of their output.
    ScrubEngine engine;
    {
      auto sessions = engine.sessions.lock();
      ScrubSession& session = (**sessions)["bench-0001"];
      session.frames = std::make_shared<const std::vector<ProbePacket>>(index);
      session.frames_dir = work / "frames";
      session.source_path = source;
      session.facts = *facts;
    }
    auto plan = plan_scrub_seek(engine, "bench-0001", 0, false, {});
    state.ResumeTiming();
    for (const FrameRun& frame_run : plan->runs) {
      // A run's first frame is an index into the packet list. Its time is taken relative to the
      // clip's start: a packet at 2,500,000 µs in a clip starting at 500,000 µs gives a seek to
      // 2.0 s.
      const double seconds =
          static_cast<double>(index[frame_run.first].pts_us - facts->start_time_us.value_or(0)) / 1'000'000.0;
      process::ChildProcess::Spec spec;
      spec.program = "/usr/bin/ffmpeg";
      spec.args = scrub_extraction_arguments(*plan, frame_run, scrub_seek_seconds_text(seconds));
      spec.stdout_to = process::Stream::Null;
      spec.stderr_to = process::Stream::Null;
      auto done = process::run_to_completion(spec, {});
      if (!done || !done->status.success()) state.SkipWithError("ffmpeg failed");
      frames_made += frame_run.count;
      if (!all_runs) break;
    }
  }
  if (all_runs)
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames_made), benchmark::Counter::kIsRate);
}

void BM_DirectFirstFrame(benchmark::State& state) { direct(state, false); }

void BM_ScrubFullWindow(benchmark::State& state) {
  stage();
  std::size_t frames_made = 0;
  for (auto _ : state) {
    World world("/usr/bin/ffmpeg");
    world.event("video-frames-open", {{"id", "bench-0001"}, {"url", stage().url()}});
    world.wait_until([&] { return world.holds(0, 150); });  // frame 0 to 5 s at 30 fps
    // Both ends count: frames 0 to 150 are 151 frames.
    frames_made += 151;
    state.PauseTiming();
    world.event("video-frames-close", {{"id", "bench-0001"}});
    world.drain();
    state.ResumeTiming();
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames_made), benchmark::Counter::kIsRate);
}

void BM_DirectFullWindow(benchmark::State& state) { direct(state, true); }

void BM_ScrubDrag(benchmark::State& state) {
  Stage& s = stage();
  int started = 0;
  for (auto _ : state) {
    state.PauseTiming();
    World world(s.counting_ffmpeg);
    world.event("video-frames-open", {{"id", "bench-0001"}, {"url", s.url()}});
    world.wait_until([&] { return world.holds(0, 0); });
    std::error_code ec;
    // Forgets the ffmpeg starts made so far, so the count covers those from here on. The script
    // creates the file again at its next start.
    fs::remove(s.starts, ec);
    state.ResumeTiming();
    // 120 seeks over 2 s, moving 3 frames each: 12 s of video.
    std::uint32_t frame = 0;
    const auto begin = Clock::now();
    for (int i = 0; i < 120; ++i) {
      frame += 3;
      world.event("video-frames-seek", {{"id", "bench-0001"}, {"frame", frame}});
      // Each deadline is reckoned from the beginning, so a slow event does not push back the later
      // ones. The last is 120 * 16,667 µs, about 2 s, and the focus ends at frame 360. The timed
      // span therefore includes those 2 s as well as the drain.
      std::this_thread::sleep_until(begin + std::chrono::microseconds(16'667 * (i + 1)));
    }
    world.drain();
    state.PauseTiming();
    std::ifstream in(s.starts);
    std::ostringstream read;
    read << in.rdbuf();
    const std::string lines = std::move(read).str();
    // One newline per start; if ffmpeg never started, the file is absent, the text is empty and
    // the count is 0.
    started = static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
    world.event("video-frames-close", {{"id", "bench-0001"}});
    world.drain();
    state.ResumeTiming();
  }
  state.counters["ffmpeg_started"] = started;
}

// One iteration per repetition makes each sample a single cold run, and only the aggregates over
// the repetitions are printed. Real time is used because the work happens in other threads and
// child processes, which the benchmark thread's CPU time would leave out.
BENCHMARK(BM_ScrubFirstFrame)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DirectFirstFrame)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// With real time in use, the frames_per_s rate divides by elapsed time too: 151 frames in 2 s
// would give 75.5.
BENCHMARK(BM_ScrubFullWindow)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DirectFullWindow)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ScrubDrag)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
