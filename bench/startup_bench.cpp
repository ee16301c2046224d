// Start-up cost: from starting the program's process to the end of its setup
// (`setup-finished`), on the headless desktop. Each iteration is a fresh process.
// Read the median of the repetitions.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

void BM_ProcessStartToSetupFinished(benchmark::State& state) {
  char pattern[] = "/tmp/tessaran-startup-XXXXXX";
  // mkdtemp writes the final name into `pattern` and returns a pointer to it, so `root` is valid
  // only as long as that array.
  const char* root = ::mkdtemp(pattern);
  if (root == nullptr) return state.SkipWithError("no temp folder");
  for (auto _ : state) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return state.SkipWithError("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end, which is how its one line of output gets
    // back here.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::string program = TESSARAN_STARTUP_CHILD;
    std::array<char*, 3> argv{program.data(), const_cast<char*>(root), nullptr};
    const auto started = std::chrono::steady_clock::now();
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) return state.SkipWithError("cannot start the program");
    std::string out;
    char buffer[256];
    // Stops at the first newline. If the child dies without writing, read() returns 0, but only
    // because this process has already closed its own write end.
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
      out.append(buffer, static_cast<std::size_t>(got));
      if (out.find('\n') != std::string::npos) break;
    }
    // Taken before waitpid, so the child's shutdown stays out of the measured time.
    const auto finished = std::chrono::steady_clock::now();
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (out.rfind("setup-finished ", 0) != 0) return state.SkipWithError("the program did not finish setup");
    state.SetIterationTime(std::chrono::duration<double>(finished - started).count());
    // The prefix is 15 characters long and the number after it is in microseconds: "setup-finished
    // 250000" gives 250 ms.
    state.counters["in_process_ms"] = std::stod(out.substr(15)) / 1000.0;
  }
  std::filesystem::remove_all(root);
}

// One process per repetition, so each of the 21 samples is a single start and the median is the
// 11th in order.
BENCHMARK(BM_ProcessStartToSetupFinished)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(21)
    ->ReportAggregatesOnly(true);

}  // namespace
