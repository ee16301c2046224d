// A second start's hand-over, start to exit: the command the user runs (the launcher)
// started while the first instance runs, against second_start_baseline speaking the
// same protocol straight over the socket, and against the program started directly
// (which hands over itself, after loading its toolkit's libraries). The first instance
// runs under Xvfb with an empty home; the second starts get no display and no session
// bus. The three alternate, each with the same arguments (a tessaran:// link, then a
// picture path, in turn), and with them the program's `--version`, which loads the same
// libraries and does nothing else (the floor of any start of the program). Prints the
// medians, the ratios, and how many processes the second starts left behind.
//
//   second_start_bench [runs] [launcher] [program] [display]
//   (default 20 of each; the launcher and program of this build; "display": give the
//   second starts the display too, for builds that cannot hand over without one)

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/prctl.h>
#include <unistd.h>

#include "child_process.h"
#include "temp_home.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tessaran::testing::ChildProcess;
using tessaran::testing::TempHome;
using tessaran::testing::Xvfb;

std::vector<std::string> environment(const TempHome& home, const std::string& display) {
  std::vector<std::string> env = {"HOME=" + home.root().string(),
                                  "XDG_CONFIG_HOME=" + home.config_home().string(),
                                  "XDG_STATE_HOME=" + home.state_home().string(),
                                  "XDG_DATA_HOME=" + home.data_home().string(),
                                  "XDG_CACHE_HOME=" + home.cache_home().string(),
                                  "XDG_RUNTIME_DIR=" + home.runtime_dir().string(),
                                  "PATH=/usr/bin:/bin",
                                  "HTTP_PROXY=http://127.0.0.1:9",
                                  "HTTPS_PROXY=http://127.0.0.1:9"};
  if (!display.empty()) {
    env.push_back("DISPLAY=" + display);
    env.push_back("GDK_BACKEND=x11");
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home.runtime_dir() / "no-bus").string());
  }
  if (geteuid() == 0) env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  return env;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Processes whose parent is this one: the bench is their subreaper, so anything a second
// start left running lands here.
std::set<pid_t> children() {
  std::set<pid_t> out;
  const std::string self = std::to_string(::getpid());
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) != 0) continue;
      if (line.substr(line.find_first_not_of(" \t", 5)) == self) out.insert(std::stoi(name));
      break;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string launcher = argc > 2 ? argv[2] : TESSARAN_DESKTOP_LAUNCHER;
  const std::string program = argc > 3 ? argv[3] : TESSARAN_DESKTOP_PROGRAM;
  const bool second_display = argc > 4 && std::string(argv[4]) == "display";
  if (!Xvfb::instance().ready()) {
    std::fprintf(stderr, "second_start_bench: no X server could be started\n");
    return 1;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  TempHome home;
  std::filesystem::create_directories(home.runtime_dir());
  std::filesystem::permissions(home.runtime_dir(), std::filesystem::perms::owner_all);
  const auto log = home.state_home() / "com.drovane.tessaran.desktop" / "logs" / "tessaran-shell.log";
  const auto picture = home.root() / "picture.png";
  std::ofstream(picture) << "not really a picture";

  ChildProcess first =
      ChildProcess::spawn({.argv = {launcher}, .env = environment(home, Xvfb::instance().display()), .cwd = {}});
  const auto deadline = Clock::now() + 90s;
  while (read_file(log).find("setup: finished") == std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  if (read_file(log).find("setup: finished") == std::string::npos) {
    std::fprintf(stderr, "second_start_bench: the first instance never finished its setup\n");
    return 1;
  }
  std::this_thread::sleep_for(2s);  // let the first page settle
  const std::set<pid_t> before = children();
  const auto env = environment(home, second_display ? Xvfb::instance().display() : std::string());
  const std::string socket = (home.runtime_dir() / "com.drovane.tessaran.desktop-si").string();

  std::vector<double> launcher_ms;
  std::vector<double> program_ms;
  std::vector<double> baseline_ms;
  std::vector<double> version_ms;
  int failures = 0;
  for (int i = 0; i < runs; ++i) {
    const std::string argument = i % 2 == 0 ? "tessaran://open" : picture.string();
    const std::vector<std::pair<std::vector<std::string>, std::vector<double>*>> starts = {
        {{launcher, argument}, &launcher_ms},
        {{TESSARAN_SECOND_START_BASELINE, socket, argument}, &baseline_ms},
        {{program, argument}, &program_ms}};
    for (const auto& [command, times] : starts) {
      const auto started = Clock::now();
      ChildProcess second = ChildProcess::spawn({.argv = command, .env = env, .cwd = home.root()});
      const auto code = second.wait_for_exit(60s);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      if (code != 0) ++failures;
      times->push_back(ms);
    }
    const auto started = Clock::now();
    ChildProcess version = ChildProcess::spawn({.argv = {program, "--version"}, .env = env, .cwd = home.root()});
    (void)version.wait_for_exit(60s);
    version_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  std::this_thread::sleep_for(500ms);
  std::size_t left = 0;
  for (pid_t pid : children()) {
    if (before.count(pid) != 0 || pid == first.pid()) continue;
    ++left;
    ::kill(pid, SIGKILL);
  }
  first.signal(SIGTERM);
  (void)first.wait_for_exit(30s);

  const double l = median(launcher_ms);
  const double b = median(baseline_ms);
  const double p = median(program_ms);
  std::printf("launcher median %.1f ms (%zu runs), %.2fx the baseline\n", l, launcher_ms.size(), l / b);
  std::printf("baseline median %.1f ms (%zu runs)\n", b, baseline_ms.size());
  std::printf("program  median %.1f ms (%zu runs), %.2fx the baseline: the program started directly\n", p,
              program_ms.size(), p / b);
  std::printf("program --version median %.1f ms: loading the program and its libraries\n", median(version_ms));
  std::printf("failed second starts: %d; processes left behind by them: %zu\n", failures, left);
  return failures == 0 ? 0 : 1;
}
