#include "xvfb.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"

namespace tessaran::testing {

Xvfb& Xvfb::instance() {
  static Xvfb xvfb;
  return xvfb;
}

Xvfb::Xvfb() {
  int fds[2];
  if (pipe(fds) != 0) return;
  const char* tmp = std::getenv("TMPDIR");
  log_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tessaran-xvfb-" + std::to_string(getpid()) + "-" +
         std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".log";
  pid_ = fork();
  if (pid_ == 0) {
    die_with_parent();
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    int null = open("/dev/null", O_WRONLY);
    int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(null, STDOUT_FILENO);
    dup2(log >= 0 ? log : null, STDERR_FILENO);
    // No auto-repeat: a key tool held off the CPU between its press and release (a loaded
    // machine) would otherwise send the key again and again.
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-r",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return;
  }
  // Xvfb writes the display number it picked once it accepts clients.
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) {
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return;
  }
  display_ = ":" + number;
}

std::string Xvfb::describe() const {
  std::ostringstream out;
  siginfo_t ended{};
  if (pid_ <= 0) {
    out << "Xvfb did not start";
  } else if (waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid_) {
    // Looked at, not reaped: the number stays Xvfb's until the end signals it.
    out << "Xvfb on " << display_ << " ended (" << (ended.si_code == CLD_EXITED ? "code " : "signal ")
        << ended.si_status << ")";
  } else {
    out << "Xvfb on " << display_ << " is running";
  }
  std::ifstream log(log_);
  std::string line;
  while (std::getline(log, line)) out << "\n  Xvfb: " << line;
  return out.str();
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (!log_.empty()) std::remove(log_.c_str());
}

}  // namespace tessaran::testing
