// The real program as a Linux program: its starts without a display, a second start
// without a display or a session bus, and a run without a session bus, which must
// leave no helper process behind. The test is the subreaper of what the program
// starts, so anything left running lands here, where it is counted and ended.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"
#include "missing_tool.h"
#include "temp_home.h"
#include "wait_until.h"
#include "xvfb.h"

namespace {

using tessaran::testing::wait_until;
using namespace std::chrono_literals;
using tessaran::testing::ChildProcess;
using tessaran::testing::sanitizer_settings;
using tessaran::testing::TempHome;
using tessaran::testing::Xvfb;
using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kLog = "com.drovane.tessaran.desktop/logs/tessaran-shell.log";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Env {
  std::string display;            // none: no DISPLAY
  bool session_bus_given = true;  // false: no DBUS_SESSION_BUS_ADDRESS, accessibility on
  std::string log_level;          // TESSARAN_LOG_LEVEL, when not empty
};

std::vector<std::string> environment(const TempHome& home, const Env& env) {
  std::vector<std::string> out = {
      "HOME=" + home.root().string(), "XDG_CONFIG_HOME=" + home.config_home().string(),
      "XDG_STATE_HOME=" + home.state_home().string(), "XDG_DATA_HOME=" + home.data_home().string(),
      "XDG_CACHE_HOME=" + home.cache_home().string(), "XDG_RUNTIME_DIR=" + home.runtime_dir().string(),
      "PATH=/usr/bin:/bin",
      // The program ends through _Exit, which skips LeakSanitizer's check at exit: off, not seeming on.
      "ASAN_OPTIONS=detect_leaks=0",
      // Crash reports of the child go to a closed loopback port, never out.
      "HTTP_PROXY=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9"};
  if (!env.display.empty()) {
    out.push_back("DISPLAY=" + env.display);
    out.push_back("GDK_BACKEND=x11");
  }
  if (env.session_bus_given) {
    out.push_back("NO_AT_BRIDGE=1");
    out.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home.runtime_dir() / "no-bus").string());
  }
  if (!env.log_level.empty()) out.push_back("TESSARAN_LOG_LEVEL=" + env.log_level);
  if (geteuid() == 0) out.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  for (auto& setting : sanitizer_settings()) out.push_back(std::move(setting));
  return out;
}

ChildProcess start(const TempHome& home, const Env& env, std::vector<std::string> args = {}, bool capture = false) {
  std::vector<std::string> argv = {TESSARAN_DESKTOP_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return ChildProcess::spawn({.argv = std::move(argv),
                              .env = environment(home, env),
                              .cwd = home.root(),
                              .capture_stdout = capture,
                              .stderr_to_stdout = capture});
}

// What the child writes until it closes its output, for at most a minute: a start that
// wrongly runs on fails the test instead of holding it.
std::string output_of(const ChildProcess& child) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (child.stdout_fd() >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd wait{child.stdout_fd(), POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left)) <= 0) break;
    char buffer[4096];
    const ssize_t got = ::read(child.stdout_fd(), buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// A private runtime folder, as a session gives one.
void make_runtime_dir(const TempHome& home) {
  std::filesystem::create_directories(home.runtime_dir());
  std::filesystem::permissions(home.runtime_dir(), std::filesystem::perms::owner_all);
}

// Reads what `child` printed into `output`, waiting up to 100 ms for it.
void read_output_a_while(const ChildProcess& child, std::string& output) {
  pollfd wait{child.stdout_fd(), POLLIN, 0};
  if (::poll(&wait, 1, 100) <= 0) return;
  char buffer[4096];
  const ssize_t got = ::read(child.stdout_fd(), buffer, sizeof buffer);
  if (got > 0) {
    output.append(buffer, static_cast<std::size_t>(got));
  } else {
    std::this_thread::sleep_for(100ms);  // closed: only the log is left to read
  }
}

// Waits for `text` in the program's log. With `output`, the captured output of `child` is
// read into it meanwhile: a program whose pipe is full stops at its next write.
bool wait_for_log(const TempHome& home, std::string_view text, const ChildProcess* child = nullptr,
                  std::string* output = nullptr) {
  const bool reading = child != nullptr && output != nullptr && child->stdout_fd() >= 0;
  return wait_until(
      [&] {
        if (read_file(home.state_home() / kLog).find(text) != std::string::npos) return true;
        if (reading) read_output_a_while(*child, *output);
        return false;
      },
      60s, reading ? 0ms : 100ms);
}

// Makes this process the subreaper of everything its children start, for one test.
class Subreaper {
 public:
  Subreaper() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    known_ = living_children();
  }
  ~Subreaper() {
    (void)end_the_rest();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;

  // Running processes parented here that were not before (nor `except`), as "pid name".
  std::vector<std::string> newcomers(std::set<pid_t> except = {}) const {
    std::vector<std::string> out;
    for (pid_t pid : living_children()) {
      if (known_.count(pid) == 0 && except.count(pid) == 0) out.push_back(std::to_string(pid) + " " + name(pid));
    }
    return out;
  }

  // Gives the processes that were left and ends them.
  std::vector<std::string> end_the_rest() {
    auto left = newcomers();
    for (pid_t pid : living_children()) {
      // A ChildProcess's own child is ended by its handle.
      if (known_.count(pid) != 0 || tessaran::testing::is_spawned_child(pid)) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    reap_zombies();
    return left;
  }

  // Up to 10 s for the newcomers to end by themselves (a bus's services end shortly
  // after the bus); gives those still running.
  std::vector<std::string> newcomers_after_they_settle() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!newcomers().empty() && std::chrono::steady_clock::now() < deadline) {
      reap_zombies();
      std::this_thread::sleep_for(100ms);
    }
    reap_zombies();
    return newcomers();
  }

 private:
  static std::string name(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/comm");
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // Reaps the orphans this process adopted, one by one: a wait for any child would also
  // reap a ChildProcess's, whose handle would then signal a number that may be reused.
  static void reap_zombies() {
    for (pid_t pid : children(true)) {
      if (!tessaran::testing::is_spawned_child(pid)) (void)::waitpid(pid, nullptr, WNOHANG);
    }
  }
  // Children of this process that are not zombies.
  static std::set<pid_t> living_children() { return children(false); }
  // Children of this process: the zombies among them, or the others.
  static std::set<pid_t> children(bool zombies) {
    std::set<pid_t> out;
    const std::string self = std::to_string(::getpid());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream status(entry.path() / "status");
      std::string line;
      bool zombie = false;
      while (std::getline(status, line)) {
        if (line.rfind("State:", 0) == 0) zombie = line.find('Z') != std::string::npos;
        if (line.rfind("PPid:", 0) != 0) continue;
        if (zombie == zombies && line.substr(line.find_first_not_of(" \t", 5)) == self) out.insert(std::stoi(pid));
        break;
      }
    }
    return out;
  }
  std::set<pid_t> known_;
};

TEST(LinuxProgram, WithoutADisplayEachStartAnswersAndNoneOpensAWindow) {
  struct Case {
    std::vector<std::string> args;
    std::string display;
    int code;
    std::vector<std::string> says;
  };
  const std::vector<Case> cases = {
      {{},
       "",
       64,
       {"Tessaran Desktop could not open a display: neither DISPLAY nor WAYLAND_DISPLAY is set.",
        "Run \"tessaran-desktop --help\""}},
      {{"--hidden"}, ":987", 64, {"Tessaran Desktop could not open a display: the display \":987\" did not answer."}},
      {{"--help"}, "", 0, {"Usage: tessaran-desktop [--hidden]", "--version"}},
      {{"tessaran://open", "-h"}, "", 0, {"Usage: tessaran-desktop"}},
      {{"--version"}, "", 0, {"Tessaran Desktop 1.5.0\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("a plain start") : c.args.front());
    TempHome home;
    make_runtime_dir(home);
    ChildProcess program =
        start(home, {.display = c.display, .session_bus_given = true, .log_level = ""}, c.args, true);
    const std::string output = output_of(program);
    EXPECT_EQ(program.wait_for_exit(60s), c.code);
    for (const auto& text : c.says) EXPECT_THAT(output, HasSubstr(text));
    EXPECT_THAT(output, Not(HasSubstr("panicked")));
  }

  // With a display, --version still only answers: no setup, no window.
  if (!Xvfb::instance().ready()) TESSARAN_SKIP_MISSING_TOOL("no X server could be started");
  TempHome home;
  make_runtime_dir(home);
  ChildProcess version = start(
      home, {.display = Xvfb::instance().display(), .session_bus_given = true, .log_level = ""}, {"--version"}, true);
  EXPECT_EQ(output_of(version), "Tessaran Desktop 1.5.0\n");
  EXPECT_EQ(version.wait_for_exit(60s), 0);
  EXPECT_THAT(read_file(home.state_home() / kLog), Not(HasSubstr("setup:")));
}

TEST(LinuxProgram, ASecondStartWithoutADisplayOrBusHandsOverAndStartsNothing) {
  if (!Xvfb::instance().ready()) TESSARAN_SKIP_MISSING_TOOL("no X server could be started");
  TempHome home;
  make_runtime_dir(home);
  ChildProcess first = start(home, {.display = Xvfb::instance().display(), .session_bus_given = true, .log_level = ""});
  ASSERT_TRUE(wait_for_log(home, "setup: finished"));

  Subreaper reaper;
  ChildProcess second =
      start(home, {.display = "", .session_bus_given = false, .log_level = ""}, {"tessaran://open"}, true);
  const std::string output = output_of(second);
  EXPECT_EQ(second.wait_for_exit(60s), 0) << output;
  EXPECT_THAT(output, Not(HasSubstr("panicked")));
  // Whatever the second start had started would now be parented here.
  EXPECT_THAT(reaper.newcomers({first.pid()}), ::testing::IsEmpty());
  EXPECT_TRUE(wait_for_log(home, "single_instance: relaunched with args=[\"" + std::string(TESSARAN_DESKTOP_PROGRAM) +
                                     "\", \"tessaran://open\"]"));
  EXPECT_THAT(read_file(home.state_home() / kLog),
              HasSubstr("single-instance: handed this start over to the running instance"));
}

// The command the user runs: a first start becomes the program itself; a second start
// without a display or a session bus hands its link or its relative picture path over
// from the launcher, loads none of the toolkit's libraries (the loader's own trace
// shows what it loaded) and starts nothing.
TEST(LinuxProgram, TheLaunchersSecondStartHandsOverWithoutLoadingTheToolkit) {
  if (!Xvfb::instance().ready()) TESSARAN_SKIP_MISSING_TOOL("no X server could be started");
  TempHome home;
  make_runtime_dir(home);
  ChildProcess first = ChildProcess::spawn(
      {.argv = {TESSARAN_DESKTOP_LAUNCHER},
       .env = environment(home, {.display = Xvfb::instance().display(), .session_bus_given = true, .log_level = ""}),
       .cwd = home.root()});
  ASSERT_TRUE(wait_for_log(home, "setup: finished"));
  std::error_code error;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(first.pid()) + "/exe", error),
            std::filesystem::path(TESSARAN_DESKTOP_PROGRAM));

  const std::string launcher = TESSARAN_DESKTOP_LAUNCHER;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tessaran://open", "tessaran://open"}, {"picture.png", (home.root() / "picture.png").string()}};
  Subreaper reaper;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [argument, handed] = cases[i];
    SCOPED_TRACE(argument);
    const auto trace = home.root() / ("loader-" + std::to_string(i));
    auto env = environment(home, {.display = "", .session_bus_given = false, .log_level = ""});
    env.push_back("LD_DEBUG=libs");
    env.push_back("LD_DEBUG_OUTPUT=" + trace.string());
    ChildProcess second = ChildProcess::spawn({.argv = {launcher, argument},
                                               .env = env,
                                               .cwd = home.root(),
                                               .capture_stdout = true,
                                               .stderr_to_stdout = true});
    const pid_t pid = second.pid();
    const std::string output = output_of(second);
    EXPECT_EQ(second.wait_for_exit(60s), 0) << output;
    EXPECT_TRUE(wait_for_log(home, "single_instance: relaunched with args=[\"" + launcher + "\", \"" + handed + "\"]"));
    // The loader writes its trace to "<trace>.<pid>"; each object it loaded is initialised.
    std::vector<std::string> loaded;
    std::istringstream lines(read_file(trace.string() + "." + std::to_string(pid)));
    for (std::string line; std::getline(lines, line);) {
      if (const auto at = line.find("calling init: "); at != std::string::npos) loaded.push_back(line.substr(at + 14));
    }
    EXPECT_THAT(loaded, Contains(HasSubstr("libc.so")));
    for (const char* toolkit : {"libgtk-3", "libwebkit2gtk", "libgio-2.0", "libdbus"}) {
      EXPECT_THAT(loaded, Each(Not(HasSubstr(toolkit))));
    }
  }
  EXPECT_THAT(reaper.newcomers({first.pid()}), ::testing::IsEmpty());
}

// Also a run whose setting asks for info and up: a debug build then writes no debug line.
TEST(LinuxProgram, ARunWithoutASessionBusLeavesNoHelperBehindAndNamesSigterm) {
  // Its own display: the bus GIO autolaunches for the program registers itself on the X server,
  // and a later program on that display was seen never to ask for the notification permission.
  Xvfb display;
  if (!display.ready()) TESSARAN_SKIP_MISSING_TOOL("no X server could be started");
  TempHome home;
  make_runtime_dir(home);
  Subreaper reaper;
  ChildProcess first = start(home, {.display = display.display(), .session_bus_given = false, .log_level = "info"});
  ASSERT_TRUE(wait_for_log(home, "setup: finished"));
  ASSERT_TRUE(first.signal(SIGTERM));
  EXPECT_EQ(first.wait_for_exit(30s), 0);
  EXPECT_THAT(reaper.newcomers_after_they_settle(), ::testing::IsEmpty());
  EXPECT_THAT(reaper.end_the_rest(), ::testing::IsEmpty());
  const std::string log = read_file(home.state_home() / kLog);
  EXPECT_THAT(log, HasSubstr("run: SIGTERM ended the session; ending the run with the session's short limits (pid="));
  EXPECT_THAT(log, HasSubstr("run: ended in order"));
  EXPECT_THAT(log, Not(HasSubstr("Windows")));
  EXPECT_THAT(log, Not(HasSubstr("[DEBUG]")));
}

}  // namespace

namespace {

TEST(LinuxProgram, WithoutANotificationServerTheProgramSaysSoOnceAndLibnotifyStaysQuiet) {
  if (!Xvfb::instance().ready()) TESSARAN_SKIP_MISSING_TOOL("no X server could be started");
  TempHome home;
  make_runtime_dir(home);
  // The session bus address leads nowhere, so no notification server can answer; the
  // shell page asks for the notification permission as it starts.
  ChildProcess first =
      start(home, {.display = Xvfb::instance().display(), .session_bus_given = true, .log_level = ""}, {}, true);
  const std::string line = "notifications: no notification server on the session bus";
  std::string output;
  ASSERT_TRUE(wait_for_log(home, line, &first, &output)) << read_file(home.state_home() / kLog);
  ASSERT_TRUE(wait_for_log(home, "setup: finished", &first, &output));
  ASSERT_TRUE(first.signal(SIGTERM));
  output += output_of(first);
  EXPECT_EQ(first.wait_for_exit(30s), 0);
  EXPECT_THAT(output, Not(HasSubstr("libnotify")));
  const std::string log = read_file(home.state_home() / kLog);
  EXPECT_EQ(log.find(line), log.rfind(line)) << "said more than once";
}

}  // namespace
