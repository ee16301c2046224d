#pragma once

// One way to run a child program: posix_spawn with an argument vector (never a
// shell), standard input from the null device, every descriptor of ours close-on-exec
// so no child inherits another's pipe ends, both output pipes drained with poll,
// and a kill through a pidfd, so a signal can never reach a recycled process id.
// The child is always reaped: by wait(), or by the destructor, which kills first.
//
//   ChildProcess::Spec spec{.program = "/usr/bin/ffmpeg", .args = {"-version"}};
//   auto child = ChildProcess::start(spec);
//   auto run = child->drain({.on_stdout = [&](std::string_view bytes) { ...; return true; }},
//                           {.time_limit = std::chrono::seconds(60), .output_cap = 64 << 20});
//   auto status = child->wait();
//
//   auto result = run_to_completion(spec, limits);  // both outputs collected

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tessaran::process {

enum class Stream {
  Pipe,  // a pipe the parent drains
  Null,  // the null device
};

// How a drain ended before both pipes closed by themselves.
enum class DrainEnd {
  Closed,     // both pipes reached their end
  TimeLimit,  // the time limit passed: the child was killed
  OutputCap,  // more output than the cap: the child was killed
  Stopped,    // keep_going answered false: the child was killed
};

struct ExitStatus {
  std::optional<int> code;    // the exit code when the child exited
  std::optional<int> signal;  // the signal that ended it otherwise
  bool success() const { return code && *code == 0; }
};

struct DrainLimits {
  // From the start of the drain; zero means none.
  std::chrono::milliseconds time_limit{0};
  // Bytes read from both pipes together; zero means none.
  std::uint64_t output_cap = 0;
  // How often keep_going is asked while nothing arrives.
  std::chrono::milliseconds tick{200};
};

struct DrainHandlers {
  // Each piece of standard output. Returning false stops the handler being called;
  // the pipe is still read (and dropped) so the child never blocks on it.
  std::function<bool(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
  // Asked after every wake-up; false kills the child.
  std::function<bool()> keep_going;
};

class ChildProcess {
 public:
  struct Spec {
    std::filesystem::path program;
    std::vector<std::string> args;  // after the program name, each one argument as is
    Stream stdout_to = Stream::Pipe;
    Stream stderr_to = Stream::Pipe;
    // A process group of its own, ended whole by kill() and, once the child ended, by
    // wait(): nothing the child started outlives it or keeps its pipes.
    bool own_process_group = false;
    // The child's whole environment ("NAME=value"); none: this process's own.
    std::optional<std::vector<std::string>> environment = std::nullopt;
    // Only standard input, output and error are open in the child, whatever
    // descriptors without close-on-exec this process holds.
    bool close_other_descriptors = false;
  };

  // Starts the program. Fails when it cannot be started (missing, not executable).
  static Result<std::unique_ptr<ChildProcess>> start(const Spec& spec);

  ~ChildProcess();  // kills a child still running and reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Reads both pipes until they close, a limit passes or keep_going says stop.
  // Call it from one thread only.
  DrainEnd drain(const DrainHandlers& handlers, const DrainLimits& limits);

  // SIGKILL through the pidfd. Safe from any thread, at any time, repeatedly; does
  // nothing once the child has been reaped.
  void kill();

  // Closes the pipes, waits for the child to end and reaps it. Later calls give the
  // same status.
  Result<ExitStatus> wait();

 private:
  ChildProcess() = default;
  void close_pipes();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool own_group_ = false;
  std::mutex reap_mutex_;  // kill() and the reaping step of wait()
  bool reaped_ = false;    // guarded by reap_mutex_
  std::optional<ExitStatus> status_;
};

struct CompletedRun {
  ExitStatus status;
  DrainEnd end = DrainEnd::Closed;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Starts, drains (collecting both outputs within the limits) and reaps. Fails only
// when the program cannot be started or waited for.
Result<CompletedRun> run_to_completion(const ChildProcess::Spec& spec, const DrainLimits& limits,
                                       const std::function<bool()>& keep_going = {});

}  // namespace tessaran::process
