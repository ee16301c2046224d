// A busy machine: the renderers slow down, then the program's own main loop stalls with them
// (a machine short of memory and CPU, a laptop put to sleep), and once both run again the
// program reloads none of its windows. A renderer that stops alone while the program runs on
// time is still recovered, and the person's "Next start" to the update prompt outlives the
// reload of the page.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "world_journey.h"

namespace tessaran::journeys {
namespace {

using namespace std::chrono_literals;

struct WebProcess {
  pid_t pid = 0;
  unsigned long long started = 0;  // clock ticks after boot
};

// The program's web processes (WebKit's children of it), the oldest first: the main
// window's, which the shell's other windows share, then the tabs'.
std::vector<WebProcess> web_processes_of(pid_t program) {
  std::vector<WebProcess> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
    if (pid <= 0) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    std::string skipped;
    for (int field = 5; field < 22; ++field) rest >> skipped;  // up to the start time, field 22
    unsigned long long started = 0;
    rest >> started;
    if (parent == program && state != "Z" && line.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) {
      out.push_back({pid, started});
    }
  }
  std::sort(out.begin(), out.end(), [](const WebProcess& a, const WebProcess& b) { return a.started < b.started; });
  return out;
}

std::set<pid_t> pids_of(const std::vector<WebProcess>& processes) {
  std::set<pid_t> out;
  for (const auto& process : processes) out.insert(process.pid);
  return out;
}

// Processes held stopped (SIGSTOP) until they are let go or the scope ends, so a failed
// journey leaves none stopped.
class Stopped {
 public:
  Stopped() = default;
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;
  ~Stopped() { let_go(); }
  bool stop(pid_t pid) {
    if (kill(pid, SIGSTOP) != 0) return false;
    pids_.push_back(pid);
    return true;
  }
  void let_go() {
    for (pid_t pid : pids_) (void)kill(pid, SIGCONT);
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
};

class BusyMachine : public WorldJourney {
 protected:
  // Signed in with the offered update put off ("Next start"); the web processes once their
  // set settled (tabs warm up in the background).
  std::vector<WebProcess> signed_in_with_update_put_off(Program& program) {
    EXPECT_TRUE(sign_in(program));
    auto later = program.wait_for("push button", "Next start", 60s);
    EXPECT_TRUE(later) << "the offered update showed no prompt:\n" << describe(program.elements());
    if (!later) return {};
    press(*later);
    EXPECT_TRUE(program.gone("push button", "Next start", 5s)) << "\"Next start\" left the prompt shown";
    std::set<pid_t> settled = pids_of(web_processes_of(program.pid()));
    auto unchanged_since = std::chrono::steady_clock::now();
    EXPECT_TRUE(poll_until(
        [&] {
          const auto now = pids_of(web_processes_of(program.pid()));
          if (now != settled) {
            settled = now;
            unchanged_since = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - unchanged_since >= 3s;
        },
        60s));
    return web_processes_of(program.pid());
  }

  static std::vector<std::string> recoveries(const Program& program) {
    std::vector<std::string> out;
    std::istringstream lines(program.log());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("webview terminated [") != std::string::npos) out.push_back(line);
    }
    return out;
  }
};

TEST_F(BusyMachine, AStallOfTheProgramAndItsRenderersReloadsNothing) {
  world_offers_update = true;
  if (!start_world()) return;
  Program& program = start_program_in_world();
  const auto renderers = signed_in_with_update_put_off(program);
  ASSERT_FALSE(renderers.empty());
  {
    Stopped stopped;
    for (const auto& renderer : renderers) ASSERT_TRUE(stopped.stop(renderer.pid));
    // The renderers slow down first: the program tells that the shell's stops answering.
    ASSERT_TRUE(program.wait_for_log("Webview renderer stopped answering [view=main", 30s)) << program.log();
    Stopped whole;
    ASSERT_TRUE(whole.stop(program.pid()));
    std::this_thread::sleep_for(30s);
    whole.let_go();  // the program runs again; its renderers a moment later
    std::this_thread::sleep_for(1s);
  }
  // Two ticks on time, were the stall counted as a hang, recover within this.
  std::this_thread::sleep_for(12s);
  EXPECT_THAT(recoveries(program), ::testing::IsEmpty());
  const auto after = pids_of(web_processes_of(program.pid()));
  for (const auto& renderer : renderers) EXPECT_TRUE(after.contains(renderer.pid)) << "web process " << renderer.pid;
  EXPECT_TRUE(program.wait_for("push button", "Menu", 10s)) << describe(program.elements());
  EXPECT_FALSE(program.wait_for("push button", "Next start", 3s)) << "the put-off prompt came back";
  snap("after-the-stall");
}

TEST_F(BusyMachine, ARendererStoppedAloneIsRecoveredAndThePromptStaysPutOff) {
  world_offers_update = true;
  if (!start_world()) return;
  Program& program = start_program_in_world();
  const auto renderers = signed_in_with_update_put_off(program);
  ASSERT_FALSE(renderers.empty());
  {
    Stopped stopped;
    ASSERT_TRUE(stopped.stop(renderers.front().pid));  // the shell's own
    ASSERT_TRUE(program.wait_for_log("Shell webview terminated [detail=the renderer stayed unresponsive for ", 60s))
        << program.log();
  }
  auto menu = program.wait_for("push button", "Menu", 60s);
  ASSERT_TRUE(menu) << "the shell window did not come back:\n" << describe(program.elements());
  // The reloaded page checks for updates again at once; the person's answer stands.
  EXPECT_FALSE(program.wait_for("push button", "Next start", 20s)) << "the put-off prompt came back";
  snap("after-the-recovery");
}

}  // namespace
}  // namespace tessaran::journeys
