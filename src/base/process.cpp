/*
 * Starts a child with posix_spawn, reads its output through pipes and reaps it with waitid. start
 * leaves the read ends and a pidfd in the ChildProcess; drain polls until the pipes close or
 * something cuts it short, and wait then closes them and collects the status. kill may come from
 * another thread, so it shares reap_mutex_ and reaped_ with the reaping step. run_to_completion
 * takes these steps in order and gathers both outputs.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "base/os_error.h"

extern char** environ;

namespace tessaran::process {
namespace {

// Leaves -1 behind, so a second call does nothing and drain sees the pipe as closed.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes what it holds unless released: the parent's copies on every way out of start().
struct FdGuard {
  int fd = -1;
  ~FdGuard() { close_fd(fd); }
  int release() {
    int out = fd;
    fd = -1;
    return out;
  }
};

// ready is set only after init succeeded, because destroying an object that was never initialised
// is undefined. SpawnAttributes follows the same rule.
struct FileActions {
  posix_spawn_file_actions_t actions{};
  bool ready = false;
  ~FileActions() {
    if (ready) posix_spawn_file_actions_destroy(&actions);
  }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes{};
  bool ready = false;
  ~SpawnAttributes() {
    if (ready) posix_spawnattr_destroy(&attributes);
  }
};

// An exit with 3 gives code 3; an end by SIGKILL gives signal 9 and leaves code empty, so
// success() is false.
ExitStatus status_from(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const Spec& spec) {
  FdGuard null_in{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  if (null_in.fd < 0) return fail(fmt::format("cannot open the null device: {}", os_error_text(errno)));
  FdGuard null_out;
  if (spec.stdout_to == Stream::Null || spec.stderr_to == Stream::Null) {
    null_out.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_out.fd < 0) return fail(fmt::format("cannot open the null device: {}", os_error_text(errno)));
  }
  std::array<FdGuard, 2> out_pipe;
  std::array<FdGuard, 2> err_pipe;
  auto make_pipe = [](std::array<FdGuard, 2>& ends) -> bool {
    int fds[2];
    // Setting close-on-exec in the same call leaves no moment in which a child spawned by another
    // thread could inherit the ends.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    ends[0].fd = fds[0];
    ends[1].fd = fds[1];
    return true;
  };
  if (spec.stdout_to == Stream::Pipe && !make_pipe(out_pipe))
    return fail(fmt::format("cannot make a pipe: {}", os_error_text(errno)));
  if (spec.stderr_to == Stream::Pipe && !make_pipe(err_pipe))
    return fail(fmt::format("cannot make a pipe: {}", os_error_text(errno)));

  FileActions actions;
  if (posix_spawn_file_actions_init(&actions.actions) != 0) return fail("cannot prepare the child's files");
  actions.ready = true;
  // dup2 clears close-on-exec on the child's copy only.
  int rc = posix_spawn_file_actions_adddup2(&actions.actions, null_in.fd, STDIN_FILENO);
  if (rc == 0) {
    rc = posix_spawn_file_actions_adddup2(&actions.actions,
                                          spec.stdout_to == Stream::Pipe ? out_pipe[1].fd : null_out.fd, STDOUT_FILENO);
  }
  if (rc == 0) {
    rc = posix_spawn_file_actions_adddup2(&actions.actions,
                                          spec.stderr_to == Stream::Pipe ? err_pipe[1].fd : null_out.fd, STDERR_FILENO);
  }
  // File actions run in the order they were added, so this has to follow the dup2 calls: by then
  // 0, 1 and 2 are in place and the originals from 3 up can go.
  if (rc == 0 && spec.close_other_descriptors) rc = posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);
  // The posix_spawn family returns the error number instead of setting errno, so rc is what gets
  // turned into text.
  if (rc != 0) return fail(fmt::format("cannot prepare the child's files: {}", os_error_text(rc)));

  // The child starts with no blocked signals and every signal at its default, whatever
  // this process ignores (SIGPIPE) or blocks.
  SpawnAttributes attributes;
  if (posix_spawnattr_init(&attributes.attributes) != 0) return fail("cannot prepare the child");
  attributes.ready = true;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes.attributes, &none);
  posix_spawnattr_setsigdefault(&attributes.attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child's own pid the group id, which is why kill() and wait() can signal
    // -pid_.
    posix_spawnattr_setpgroup(&attributes.attributes, 0);
  }
  posix_spawnattr_setflags(&attributes.attributes, flags);

  std::vector<std::string> argv_storage;
  argv_storage.reserve(spec.args.size() + 1);
  argv_storage.push_back(spec.program.string());
  for (const auto& arg : spec.args) argv_storage.push_back(arg);
  std::vector<char*> argv;
  argv.reserve(argv_storage.size() + 1);
  // Pointers are taken only once argv_storage is complete, since a reallocation while filling it
  // could move the strings. With args {"-version"} argv holds the program, "-version" and the
  // closing null.
  for (auto& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  // An empty list still gets its closing null, so the child then starts with an empty environment
  // and not with this process's.
  if (spec.environment) {
    env_storage = *spec.environment;
    for (auto& entry : env_storage) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  rc = posix_spawn(&pid, spec.program.c_str(), &actions.actions, &attributes.attributes, argv.data(),
                   spec.environment ? envp.data() : environ);
  if (rc != 0) return fail(fmt::format("cannot start {}: {}", spec.program.filename().string(), os_error_text(rc)));

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->own_group_ = spec.own_process_group;
  // On failure this is -1, and kill() and wait() fall back to the pid.
  child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by itself
  // Only the read ends are kept. The guards close the write ends when start() returns; one left
  // open here would keep the pipe from ever reaching its end in drain().
  child->stdout_fd_ = out_pipe[0].release();
  child->stderr_fd_ = err_pipe[0].release();
  return child;
}

ChildProcess::~ChildProcess() {
  bool reaped = false;
  {
    // The lock ends with this block because kill() and wait() take the same mutex, which is not
    // recursive.
    std::lock_guard lock(reap_mutex_);
    reaped = reaped_;
  }
  if (!reaped) {
    kill();
    (void)wait();
  }
  close_pipes();
  close_fd(pidfd_);
}

void ChildProcess::close_pipes() {
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

void ChildProcess::kill() {
  std::lock_guard lock(reap_mutex_);
  if (reaped_) return;
  // The group's id is the unreaped child's, so it names no other group.
  if (own_group_) (void)::kill(-pid_, SIGKILL);
  if (pidfd_ >= 0) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
  } else {
    // Without a pidfd the id is still ours: it is not reaped while this lock is held.
    (void)::kill(pid_, SIGKILL);
  }
}

// Each round works out the poll timeout, reads up to 64 KiB from each ready pipe and then asks
// keep_going. An early end kills the child but does not reap it; that is left to wait() or the
// destructor.
DrainEnd ChildProcess::drain(const DrainHandlers& handlers, const DrainLimits& limits) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  bool stdout_wanted = static_cast<bool>(handlers.on_stdout);
  std::uint64_t total = 0;
  std::array<char, 65536> buffer;
  while (stdout_fd_ >= 0 || stderr_fd_ >= 0) {
    auto wait = limits.tick;
    if (limits.time_limit.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limits.time_limit - (Clock::now() - started));
      if (left.count() <= 0) {
        kill();
        return DrainEnd::TimeLimit;
      }
      // With 50 ms left and a tick of 200 ms, poll waits 50 ms, so the limit is not overrun by a
      // whole tick. The cast drops fractions, so less than 1 ms left counts as passed.
      if (left < wait) wait = left;
    }
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    int* owners[2] = {nullptr, nullptr};
    for (int* fd : {&stdout_fd_, &stderr_fd_}) {
      if (*fd < 0) continue;
      fds[count] = pollfd{*fd, POLLIN, 0};
      // Once stdout has closed, stderr moves to entry 0; owners leads from the entry back to the
      // member that must be read and set to -1.
      owners[count] = fd;
      ++count;
    }
    int ready = ::poll(fds.data(), count, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) {
      kill();
      return DrainEnd::Stopped;
    }
    // After EINTR ready is -1: the reads are skipped, but keep_going is still asked and the time
    // left is worked out anew.
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      // A hang-up is reported without being asked for, so whatever is set leads to a read, which
      // gives the remaining bytes first and 0 at the end.
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(*owners[i], buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        close_fd(*owners[i]);
        continue;
      }
      total += static_cast<std::uint64_t>(got);
      // The piece that crosses the cap is not handed on: with a cap of 100, reads of 60 and 50
      // make 110, and the handlers have seen 60 bytes. Reaching exactly 100 is allowed.
      if (limits.output_cap > 0 && total > limits.output_cap) {
        kill();
        return DrainEnd::OutputCap;
      }
      std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
      if (owners[i] == &stdout_fd_) {
        if (stdout_wanted && !handlers.on_stdout(piece)) stdout_wanted = false;
      } else if (handlers.on_stderr) {
        handlers.on_stderr(piece);
      }
    }
    if (handlers.keep_going && !handlers.keep_going()) {
      kill();
      return DrainEnd::Stopped;
    }
  }
  return DrainEnd::Closed;
}

Result<ExitStatus> ChildProcess::wait() {
  // A reaped child cannot be waited for again, so later calls answer from here.
  if (status_) return *status_;
  // A child still writing would block on a full pipe that nobody reads and never end; with the
  // read ends closed its write fails instead.
  close_pipes();
  siginfo_t info{};
  // Wait without reaping, so kill() never meets a reaped id; then reap under the lock.
  int rc = 0;
  do {
    rc = pidfd_ >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOWAIT)
                     : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  std::lock_guard lock(reap_mutex_);
  // What the child left running in its group ends with it, while its id is still ours.
  if (rc == 0 && own_group_) (void)::kill(-pid_, SIGKILL);
  if (rc == 0) {
    // The first waitid already saw the child end, so this one does not wait for it to finish while
    // holding the lock.
    do {
      rc = pidfd_ >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED)
                       : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
    } while (rc != 0 && errno == EINTR);
  }
  reaped_ = true;  // whatever happened, the id is no longer ours to signal
  if (rc != 0) return fail(fmt::format("cannot wait for the child: {}", os_error_text(errno)));
  status_ = status_from(info);
  return *status_;
}

Result<CompletedRun> run_to_completion(const ChildProcess::Spec& spec, const DrainLimits& limits,
                                       const std::function<bool()>& keep_going) {
  auto child = ChildProcess::start(spec);
  if (!child) return propagate(child);
  CompletedRun run;
  DrainHandlers handlers{
      .on_stdout =
          [&run](std::string_view bytes) {
            run.stdout_bytes.append(bytes);
            return true;
          },
      .on_stderr = [&run](std::string_view bytes) { run.stderr_bytes.append(bytes); },
      .keep_going = keep_going,
  };
  // A drain cut short is not a failure here: end says why, the outputs keep what was handed on
  // before, and wait() still reaps the child.
  run.end = (*child)->drain(handlers, limits);
  auto status = (*child)->wait();
  if (!status) return propagate(status);
  run.status = *status;
  return run;
}

}  // namespace tessaran::process
