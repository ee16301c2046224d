#include "app/session_bus.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/log/log.h"
#include "base/system_call.h"

namespace tessaran::app {

namespace {

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
// The bus answers with its address in a few milliseconds; past this the run goes on
// without a bus rather than wait.
constexpr int kAddressWaitMs = 2000;

std::atomic<pid_t> g_bus_group{0};

bool bus_given() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return false;
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored);
}

// The first line the daemon prints on `fd`, or empty when none came in time.
std::string read_address(int fd) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAddressWaitMs);
  while (out.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {};
    pollfd wait{fd, POLLIN, 0};
    const auto ready = sys::checked(::poll(&wait, 1, static_cast<int>(left)));
    if (!ready && ready.error() == std::errc::interrupted) continue;
    if (!ready || *ready == 0) return {};
    char buffer[512];
    const auto got = sys::retrying([&] { return ::read(fd, buffer, sizeof buffer); });
    if (!got || *got == 0) return {};
    out.append(buffer, static_cast<std::size_t>(*got));
  }
  return out.substr(0, out.find('\n'));
}

}  // namespace

std::string start_private_session_bus_if_missing() {
  if (bus_given() || ::access(kDaemon, X_OK) != 0) return {};
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const std::string print_address = "--print-address=" + std::to_string(pipe_fds[1]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Its own group, so the end reaches what it activates too; and it dies with us.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::fcntl(pipe_fds[1], F_SETFD, 0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::execl(kDaemon, kDaemon, "--session", "--nofork", "--nopidfile", print_address.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return {};
  }
  ::setpgid(pid, pid);
  g_bus_group = pid;
  std::string address = read_address(pipe_fds[0]);
  ::close(pipe_fds[0]);
  if (address.empty()) {
    end_private_session_bus();
    log::warn(log::kRootTarget, "session bus: the private bus did not start; running without one");
    return {};
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return address;
}

void end_private_session_bus() {
  const pid_t group = g_bus_group.exchange(0);
  if (group <= 0) return;
  ::kill(-group, SIGTERM);
  // Reaped here when it went at once; otherwise it ends on its own and init reaps it.
  int status = 0;
  (void)::waitpid(group, &status, WNOHANG);
}

}  // namespace tessaran::app
