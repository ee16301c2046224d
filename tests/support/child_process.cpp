/*
 * Starts a program with fork and execve and ties its life to a move-only handle. spawn() prepares
 * the arguments, environment and pipe, then records the pid in a process-wide set that
 * is_spawned_child() reads. Signals and waits go through the pidfd when there is one, else through
 * the pid. Each way of waiting ends in reap(), which takes the exit status once, drops the pid
 * from the set and marks the handle empty. The stdout pipe is separate from that: it stays
 * readable after the child is reaped, until the handle goes or is assigned over.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "wait_until.h"

extern char** environ;

namespace tessaran::testing {

namespace {

// Guards the set below, since handles may be used from several threads.
std::mutex spawned_mutex;
std::set<pid_t>& spawned() {
  static auto* pids = new std::set<pid_t>;  // never destroyed: handles may outlive statics
  return *pids;
}

// The status waitpid would have given.
int raw_wait_status(const siginfo_t& info) {
  // waitid gives the code and its cause apart, and this packs them as waitpid does: exit code 3
  // becomes 0x0300, death by SIGKILL becomes 9.
  if (info.si_code == CLD_EXITED) return W_EXITCODE(info.si_status, 0);
  return W_EXITCODE(0, info.si_status) | (info.si_code == CLD_DUMPED ? WCOREFLAG : 0);
}

void forget_spawned(pid_t pid) {
  std::lock_guard lock(spawned_mutex);
  spawned().erase(pid);
}

}  // namespace

bool is_spawned_child(pid_t pid) {
  std::lock_guard lock(spawned_mutex);
  return spawned().contains(pid);
}

void die_with_parent() {
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have gone between fork and prctl.
  if (getppid() != parent) _exit(127);
}

// An empty argv, a failed pipe or a failed fork gives a handle that is not running. A failed chdir
// or exec happens in the child and shows only later, as exit code 127.
ChildProcess ChildProcess::spawn(const Options& options) {
  ChildProcess child;
  if (options.argv.empty()) return child;
  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<std::string> argv_text = options.argv;
  // These pointers refer into argv_text, which must not change or go before execve.
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  std::vector<char*> env;
  if (options.env) {
    env_text = *options.env;
    for (auto& entry : env_text) env.push_back(entry.data());
    env.push_back(nullptr);
  }
  char* const* envp = options.env ? env.data() : environ;
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();
  int out[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the new program. dup2 clears the flag on its copies,
  // so the child keeps just its standard descriptors.
  if (options.capture_stdout && pipe2(out, O_CLOEXEC) != 0) return child;

  const pid_t pid = fork();
  if (pid == 0) {
    die_with_parent();
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    if (options.capture_stdout) {
      dup2(out[1], STDOUT_FILENO);
    } else {
      dup2(null, STDOUT_FILENO);
    }
    // Merging into the pipe wins over quiet_stderr. With neither in force the child inherits this
    // process's stderr.
    if (options.capture_stdout && options.stderr_to_stdout) {
      dup2(out[1], STDERR_FILENO);
    } else if (options.quiet_stderr) {
      dup2(null, STDERR_FILENO);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  if (options.capture_stdout) {
    // While the parent held a write end, reading stdout would never reach its end.
    close(out[1]);
    if (pid < 0) {
      close(out[0]);
    } else {
      child.stdout_fd_ = out[0];
    }
  }
  child.pid_ = pid;
  if (pid > 0) {
    // Not yet reaped (nothing waits for it before this), so the pidfd is this child's.
    child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    std::lock_guard lock(spawned_mutex);
    spawned().insert(pid);
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), stdout_fd_(other.stdout_fd_), buffered_(std::move(other.buffered_)) {
  // The source must be emptied, or its destructor would kill the child that now belongs to this
  // handle.
  other.pid_ = -1;
  other.pidfd_ = -1;
  other.stdout_fd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    stdout_fd_ = other.stdout_fd_;
    buffered_ = std::move(other.buffered_);
    other.pid_ = -1;
    other.pidfd_ = -1;
    other.stdout_fd_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

void ChildProcess::kill_and_reap() {
  if (pid_ > 0) {
    (void)signal(SIGKILL);
    (void)reap(true, nullptr);
  }
  if (stdout_fd_ >= 0) {
    close(stdout_fd_);
    stdout_fd_ = -1;
  }
}

bool ChildProcess::reap(bool block, int* status) {
  if (pid_ <= 0) return true;
  int got = 0;
  int rc = 0;
  if (pidfd_ >= 0) {
    // The zeroed struct matters: with WNOHANG and a child still running, waitid succeeds and
    // leaves si_pid at 0.
    siginfo_t info{};
    do {
      rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | (block ? 0 : WNOHANG));
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 && info.si_pid == 0) return false;  // still running
    if (rc == 0) got = raw_wait_status(info);
  } else {
    do {
      rc = ::waitpid(pid_, &got, block ? 0 : WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return false;
  }
  // An error is a child someone else reaped: gone all the same, its status unknown.
  if (status != nullptr) *status = rc < 0 ? -1 : got;
  forget_spawned(pid_);
  pid_ = -1;
  if (pidfd_ >= 0) {
    close(pidfd_);
    pidfd_ = -1;
  }
  return true;
}

// Starts with what read_stdout_line() left in the buffer, then blocks until every holder of the
// write end has closed it, including processes the child started.
std::string ChildProcess::read_all_stdout() {
  std::string text = std::move(buffered_);
  buffered_.clear();
  if (stdout_fd_ < 0) return text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(stdout_fd_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

// Output "ab\ncd" gives "ab", then "cd" once the pipe ends, then none. An empty line gives an
// empty string, not none.
std::optional<std::string> ChildProcess::read_stdout_line() {
  while (true) {
    if (auto newline = buffered_.find('\n'); newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    if (stdout_fd_ < 0) break;
    char buffer[256];
    const ssize_t got = read(stdout_fd_, buffer, sizeof buffer);
    if (got <= 0) break;
    buffered_.append(buffer, static_cast<std::size_t>(got));
  }
  if (buffered_.empty()) return std::nullopt;
  std::string rest = std::move(buffered_);
  buffered_.clear();
  return rest;
}

bool ChildProcess::signal(int number) const {
  if (pid_ <= 0) return false;
  if (pidfd_ >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd_, number, nullptr, 0) == 0;
  return ::kill(pid_, number) == 0;  // no pidfd: the number is ours until this handle reaps it
}

// Polls every 20 ms. A child killed by SIGKILL gives 128 + 9 = 137. Success reaps the child, so a
// second call gives none.
std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  if (!wait_until([&] { return reap(false, &status); }, limit, std::chrono::milliseconds(20))) return std::nullopt;
  if (status == -1) return std::nullopt;  // reaped by someone else: the code is lost
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int ChildProcess::wait_status() {
  int status = 0;
  (void)reap(true, &status);
  return status;
}

std::vector<std::string> sanitizer_settings() {
  std::vector<std::string> settings;
  for (const char* name : {"TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) settings.push_back(std::string(name) + "=" + value);
  }
  return settings;
}

}  // namespace tessaran::testing
