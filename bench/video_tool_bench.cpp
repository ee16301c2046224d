// The conversion runner against a bare posix_spawn of ffmpeg with the identical
// argument vector (stdout and stderr to the null device), on one 1080p lavfi source,
// to ProRes and to VP9. Runs alternate so load on the machine hits both sides alike.
// Reports the median wall time of each side and their ratio.
//
//   build/bench/bench/video_tool_bench                          # 3 s source, median of 5
//   TESSARAN_BENCH_FULL=1 build/bench/bench/video_tool_bench    # 10 s source, median of 10

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/process.h"
#include "video/arguments.h"
#include "video/runner.h"

// Each codec's ffmpeg argument vector is built once, then run in turn through run_with_runner and
// run_direct, and the two sets of wall times are reduced to medians. The source clip is encoded on
// first use, before any timed run, and shares one per-process folder with the outputs. A failed
// setup or conversion aborts the program, so no figure comes from a broken run.
extern char** environ;

namespace {

using namespace tessaran;
using Clock = std::chrono::steady_clock;

// Only the variable's presence counts: an empty value or "0" also selects the full run.
const bool kFull = std::getenv("TESSARAN_BENCH_FULL") != nullptr;
const int kSeconds = kFull ? 10 : 3;
const int kRepeats = kFull ? 10 : 5;
const std::filesystem::path kFfmpeg = "/usr/bin/ffmpeg";

std::filesystem::path work_dir() {
  // Built once on the first call, so later calls return the same folder; the process id keeps
  // concurrent runs apart.
  static const std::filesystem::path dir = [] {
    auto path = std::filesystem::temp_directory_path() / ("video_tool_bench." + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return dir;
}

// The first call encodes the clip and later calls return its path. compare makes that call while
// building arguments, which keeps the encode out of the measured times.
const std::filesystem::path& source() {
  static const std::filesystem::path path = [] {
    auto file = work_dir() / "source.mp4";
    process::ChildProcess::Spec spec;
    spec.program = kFfmpeg;
    spec.args = {"-hide_banner", "-loglevel",
                 "error",        "-y",
                 "-f",           "lavfi",
                 "-i",           "testsrc2=size=1920x1080:rate=30:duration=" + std::to_string(kSeconds),
                 "-c:v",         "libx264",
                 "-preset",      "veryfast",
                 "-pix_fmt",     "yuv420p",
                 file.string()};
    auto run = process::run_to_completion(spec, {});
    if (!run || !run->status.success()) std::abort();
    return file;
  }();
  return path;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double run_with_runner(const std::vector<std::string>& args) {
  video::ToolRunRequest request;
  // Microseconds, from the same constant that sets the clip's length: 3 s gives 3,000,000.
  request.duration_us = static_cast<std::uint64_t>(kSeconds) * 1'000'000;
  request.program = kFfmpeg;
  request.arguments = args;
  request.slot = std::make_shared<video::ToolProcessSlot>();
  // Started once the request is filled in, so only the runner call is timed.
  auto start = Clock::now();
  if (video::run_tool_process(request) != video::ToolRunOutcome::Completed) std::abort();
  return seconds_since(start);
}

double run_direct(const std::vector<std::string>& args) {
  // The strings own the bytes argv points at, so storage must not change once the pointers are
  // taken. The program path comes first, as argv[0], and a null pointer ends the list.
  std::vector<std::string> storage = {kFfmpeg.string()};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The time covers the spawn and the wait for exit, not the file-action setup or cleanup.
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, kFfmpeg.c_str(), &actions, nullptr, argv.data(), environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
  double elapsed = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  // The exit code has meaning only after a normal exit, so that is tested first; death by a signal
  // aborts too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return elapsed;
}

// Takes a copy, so sorting leaves the caller's order alone. Five values give index 2, ten give the
// mean of indexes 4 and 5. The input must not be empty, since n / 2 - 1 would wrap.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  auto n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

void compare(benchmark::State& state, video::VideoCodec codec, video::ExportContainer container, const char* encoder) {
  video::OutputSettings settings;
  settings.container = container;
  settings.video.codec = codec;
  settings.video.rate = {video::Rate::Mode::Bitrate, 4000};
  settings.audio.codec = video::AudioCodec::none;
  video::ProbeFacts facts;
  facts.has_video_stream = true;
  auto output = work_dir() / (std::string("output.") + encoder);
  auto built =
      video::build_ffmpeg_arguments(settings, facts, {{encoder}, {}}, source().string(), output.string(), std::nullopt);
  if (!built) std::abort();
  for (auto _ : state) {
    std::vector<double> ours;
    std::vector<double> direct;
    for (int i = 0; i < kRepeats; ++i) {
      ours.push_back(run_with_runner(built->arguments));
      direct.push_back(run_direct(built->arguments));
    }
    const double ours_median = median(ours);
    const double direct_median = median(direct);
    // The reported time is the median of one runner conversion, not the sum of the repeats.
    // Medians of 2.2 s and 2.0 s would give a ratio of 1.1.
    state.SetIterationTime(ours_median);
    state.counters["runner_s"] = ours_median;
    state.counters["direct_s"] = direct_median;
    state.counters["ratio"] = ours_median / direct_median;
  }
}

void BM_ProRes(benchmark::State& state) {
  compare(state, video::VideoCodec::prores, video::ExportContainer::mov, "prores_ks");
}
void BM_Vp9(benchmark::State& state) {
  compare(state, video::VideoCodec::vp9, video::ExportContainer::webm, "libvpx-vp9");
}

// One iteration is enough because compare repeats the runs itself; manual time makes the library
// report the value set there.
BENCHMARK(BM_ProRes)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Vp9)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
