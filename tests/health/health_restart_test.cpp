// The real program (GTK backend) restarts itself when its shell window's web process keeps
// dying: four deaths within the budget's window, after a minute of uptime, restart it, and
// the new process gets through setup (it takes the single-instance lock for itself).

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using tessaran::testing::Xvfb;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ProcInfo {
  pid_t pid;
  pid_t parent;
  std::string name;
};

std::vector<ProcInfo> processes() {
  std::vector<ProcInfo> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string line = read_text("/proc/" + std::string(entry->d_name) + "/stat");
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (state == 'Z') continue;
    out.push_back({pid, parent, line.substr(open + 1, close - open - 1)});
  }
  closedir(proc);
  return out;
}

std::set<pid_t> web_processes_of(pid_t program) {
  std::set<pid_t> out;
  for (const auto& p : processes()) {
    if (p.parent == program && p.name.starts_with("WebKitWebProces")) out.insert(p.pid);
  }
  return out;
}

// Instances of the program that run with this test's home (the relaunched one is not our child).
std::set<pid_t> programs_in(const tessaran::testing::TempHome& home) {
  std::set<pid_t> out;
  const std::string wanted = "HOME=" + home.root().string();
  for (const auto& p : processes()) {
    std::error_code ignored;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(p.pid) + "/exe", ignored);
    if (exe != std::filesystem::path(TESSARAN_DESKTOP_PROGRAM)) continue;
    std::string env = read_text("/proc/" + std::to_string(p.pid) + "/environ");
    std::replace(env.begin(), env.end(), '\0', '\n');
    if (("\n" + env).find("\n" + wanted + "\n") != std::string::npos) out.insert(p.pid);
  }
  return out;
}

// Ends the relaunched program whatever happens in the test.
struct EndPrograms {
  const tessaran::testing::TempHome& home;
  ~EndPrograms() {
    for (int round = 0; round < 100; ++round) {
      auto left = programs_in(home);
      if (left.empty()) return;
      for (pid_t pid : left) kill(pid, round < 50 ? SIGTERM : SIGKILL);
      std::this_thread::sleep_for(100ms);
    }
  }
};

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(HealthRestart, AShellWindowThatKeepsDyingRestartsTheProgram) {
#if defined(__SANITIZE_THREAD__)
  // Seen under ThreadSanitizer after the second round of deaths: the main thread waits for
  // JavaScriptCore's heap in jsc_value_new_from_json while JSC's collector waits to suspend a
  // thread, which it does by a signal that ThreadSanitizer defers. The ci preset runs the case.
  GTEST_SKIP() << "JavaScriptCore's collector and ThreadSanitizer's deferred signals deadlock in this case";
#endif
  if (!Xvfb::instance().ready()) TESSARAN_SKIP_MISSING_TOOL("no X server could be started");
  tessaran::testing::TempHome home;
  std::filesystem::create_directories(home.runtime_dir());
  std::filesystem::permissions(home.runtime_dir(), std::filesystem::perms::owner_all);
  const auto log = home.state_home() / "com.drovane.tessaran.desktop" / "logs" / "tessaran-shell.log";
  EndPrograms cleanup{home};

  std::vector<std::string> env = {
      "HOME=" + home.root().string(), "XDG_CONFIG_HOME=" + home.config_home().string(),
      "XDG_STATE_HOME=" + home.state_home().string(), "XDG_DATA_HOME=" + home.data_home().string(),
      "XDG_CACHE_HOME=" + home.cache_home().string(), "XDG_RUNTIME_DIR=" + home.runtime_dir().string(),
      "DISPLAY=" + Xvfb::instance().display(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
      // The program ends through _Exit, which skips LeakSanitizer's check at exit: off, not seeming on.
      "ASAN_OPTIONS=detect_leaks=0", "PATH=/usr/bin:/bin",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home.runtime_dir() / "no-bus").string(), "HTTP_PROXY=http://127.0.0.1:9",
      "HTTPS_PROXY=http://127.0.0.1:9"};
  if (geteuid() == 0) env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  for (auto& setting : sanitizer_settings()) env.push_back(std::move(setting));
  ChildProcess first = ChildProcess::spawn({.argv = {TESSARAN_DESKTOP_PROGRAM}, .env = env, .cwd = std::nullopt});
  ASSERT_TRUE(first.running());
  const pid_t first_pid = first.pid();
  ASSERT_TRUE(wait_until([&] { return read_text(log).find("setup: finished") != std::string::npos; }, 60s, 100ms));
  ASSERT_TRUE(wait_until([&] { return !web_processes_of(first_pid).empty(); }, 30s, 100ms));

  // The circuit restarts by itself only after a minute of uptime.
  std::this_thread::sleep_for(62s);
  // Each death ends every web process of the program once its shell window has loaded
  // again (its page says so in the log): a process killed while WebKit still launches it, or
  // its spare, may never be reported, and is no death of the window. The program reloads
  // until the failures open its circuit. One death may count twice when the program hears of
  // its webviews' ends more than its repeat window apart (a loaded machine), so the test goes
  // by the circuit's own line, not by a number of deaths.
  const std::string opened = "Renderer failure circuit opened [view=";
  const auto circuit_open = [&] { return read_text(log).find(opened) != std::string::npos; };
  const auto loads = [&] { return count_of(read_text(log), "shell: startup: frontend-executed"); };
  ASSERT_TRUE(wait_until([&] { return loads() >= 1; }, 60s, 100ms)) << read_text(log);
  for (int death = 0; !circuit_open(); ++death) {
    ASSERT_LT(death, 8) << "the circuit never opened";
    const std::size_t loaded = loads();
    auto victims = web_processes_of(first_pid);
    ASSERT_FALSE(victims.empty()) << "death " << death;
    for (pid_t pid : victims) kill(pid, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return circuit_open() || loads() > loaded; }, 60s, 100ms))
        << "no reload after death " << death << "; the log:\n"
        << read_text(log);
    // More than the program's repeat window before the next death, or it is one death.
    if (!circuit_open()) std::this_thread::sleep_for(1500ms);
  }
  EXPECT_EQ(first.wait_for_exit(60s), 0);
  ASSERT_TRUE(wait_until([&] { return count_of(read_text(log), "setup: finished") >= 2; }, 60s, 100ms));
  const std::string text = read_text(log);
  EXPECT_THAT(text, ::testing::ContainsRegex("Renderer failure circuit opened \\[view=[a-z-]+ incidents=4"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("handed this start over to the running instance")));
}

}  // namespace
