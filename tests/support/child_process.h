#pragma once

// A process a test starts. It dies with the test program (PR_SET_PDEATHSIG) and is
// killed and reaped when the handle goes, so a failed assertion never leaves it running.
// Signals go through a pidfd: once the child is reaped, even by a wait of someone else's,
// its number may be another process's, and that one must never get them.
//
//   auto child = ChildProcess::spawn({.argv = {program, "--hidden"}, .env = env});
//   ASSERT_TRUE(child.running());
//   EXPECT_EQ(child.wait_for_exit(60s), 0);

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaran::testing {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;                // argv[0] is the program's path
    std::optional<std::vector<std::string>> env;  // none: this process's environment
    std::optional<std::filesystem::path> cwd;
    bool capture_stdout = false;    // else stdout goes to /dev/null
    bool quiet_stderr = true;       // stderr to /dev/null
    bool stderr_to_stdout = false;  // with capture_stdout: stderr into the same pipe
  };

  static ChildProcess spawn(const Options& options);

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // The read end of the child's stdout (capture_stdout), or -1.
  int stdout_fd() const { return stdout_fd_; }
  // Everything the child writes to stdout until it closes it.
  std::string read_all_stdout();
  // One line of stdout without its newline; none at end of output.
  std::optional<std::string> read_stdout_line();

  bool signal(int number) const;
  // The exit code (128 + signal for a killed child), or none when it did not end within
  // `limit`; the child is then still running.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
  // The raw wait status once it ended (waits without limit).
  int wait_status();

 private:
  void kill_and_reap();
  // Reaps the child if it ended (`block`: waits until it does); gives whether it is gone.
  bool reap(bool block, int* status);
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdout_fd_ = -1;
  std::string buffered_;
};

// In a forked child before exec: dies when the parent does.
void die_with_parent();

// Whether `pid` is the child of a live ChildProcess: a test that reaps the orphans it adopted
// leaves those to their handles.
bool is_spawned_child(pid_t pid);

// This run's ThreadSanitizer and UndefinedBehaviorSanitizer settings ("TSAN_OPTIONS=…"), for a
// child given an environment of its own: without the suppressions a ThreadSanitizer-built program
// spends its main thread printing reports of the toolkits' own races, and its pages stop answering.
std::vector<std::string> sanitizer_settings();

}  // namespace tessaran::testing
