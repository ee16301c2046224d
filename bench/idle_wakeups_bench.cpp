// Wake-ups at idle, every thread of every process: the program against the minimal WebKitGTK
// window of paint_baseline. Each run starts fresh with an empty home under one Xvfb, waits
// until a window painted and `settle` seconds more, then counts the context switches
// (voluntary and not, /proc/<pid>/task/<tid>/status) of the process and all its descendants
// (WebKit's web and network processes) over `window` seconds: a thread that sleeps until it
// has work adds none. The two alternate; every pair is printed with the threads that woke
// most, then the range of the ratios.
//
//   idle_wakeups_bench [pairs] [settle seconds] [window seconds] [program]   (default 5, 20, 10)

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "child_process.h"
#include "desktop_run.h"
#include "painted_window.h"
#include "temp_home.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tessaran::testing::ChildProcess;
using tessaran::testing::TempHome;
using tessaran::testing::Xvfb;

using tessaran::bench::ignore_x_error;
using tessaran::bench::painted_window_shown;

// Context switches so far of each thread of the tree, keyed by "<process>/<thread> <tid>".
std::map<std::string, long long> switches(pid_t root) {
  std::map<std::string, long long> out;
  for (const auto& process : tessaran::bench::process_tree(root)) {
    const std::string tasks = "/proc/" + std::to_string(process.pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) continue;
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream status(tasks + "/" + entry->d_name + "/status");
      std::string name;
      long long count = 0;
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
          count += std::atoll(line.c_str() + line.find(':') + 1);
        }
      }
      out[process.name + "/" + name + " " + entry->d_name] = count;
    }
    ::closedir(dir);
  }
  return out;
}

struct Idle {
  double per_second = -1;                              // -1: no window painted
  std::vector<std::pair<std::string, long long>> top;  // the threads that woke most
};

Idle idle_wakeups(Display* display, const std::string& program, std::chrono::seconds settle,
                  std::chrono::seconds window) {
  TempHome home;
  std::filesystem::create_directories(home.runtime_dir());
  std::filesystem::permissions(home.runtime_dir(), std::filesystem::perms::owner_all);
  const auto started = Clock::now();
  ChildProcess child = ChildProcess::spawn(
      {.argv = {program}, .env = tessaran::bench::fresh_environment(home, Xvfb::instance().display()), .cwd = {}});
  bool painted = false;
  while (!painted && Clock::now() - started < 60s) {
    painted = painted_window_shown(display);
    if (!painted) std::this_thread::sleep_for(10ms);
  }
  Idle idle;
  if (painted) {
    std::this_thread::sleep_for(settle);
    const auto before = switches(child.pid());
    const auto from = Clock::now();
    std::this_thread::sleep_for(window);
    const auto after = switches(child.pid());
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    long long total = 0;
    for (const auto& [thread, count] : after) {
      auto was = before.find(thread);
      // A thread that started meanwhile counts from nothing.
      const long long woke = count - (was == before.end() ? 0 : was->second);
      total += woke;
      if (woke > 0) idle.top.emplace_back(thread, woke);
    }
    std::sort(idle.top.begin(), idle.top.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (idle.top.size() > 6) idle.top.resize(6);
    idle.per_second = static_cast<double>(total) / seconds;
  }
  child.signal(SIGTERM);
  if (!child.wait_for_exit(10s)) child.signal(SIGKILL);
  (void)child.wait_for_exit(10s);
  // WebKit's children leave with their parent; the next run starts on an empty screen.
  while (painted_window_shown(display)) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);
  return idle;
}

void print_top(const char* side, const Idle& idle, std::chrono::seconds window) {
  for (const auto& [thread, woke] : idle.top) {
    std::printf("    %-8s %-40s %6.1f a second\n", side, thread.c_str(),
                static_cast<double>(woke) / static_cast<double>(window.count()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::chrono::seconds settle{argc > 2 ? std::max(0, std::atoi(argv[2])) : 20};
  const std::chrono::seconds window{argc > 3 ? std::max(1, std::atoi(argv[3])) : 10};
  const std::string program = argc > 4 ? argv[4] : TESSARAN_DESKTOP_PROGRAM;
  if (!Xvfb::instance().ready()) {
    std::fprintf(stderr, "idle_wakeups_bench: no X server could be started\n");
    return 1;
  }
  Display* display = XOpenDisplay(Xvfb::instance().display().c_str());
  if (display == nullptr) {
    std::fprintf(stderr, "idle_wakeups_bench: cannot open %s\n", Xvfb::instance().display().c_str());
    return 1;
  }
  XSetErrorHandler(ignore_x_error);
  std::vector<double> ratios;
  for (int i = 0; i < pairs; ++i) {
    // Alternated, the side that goes first too, so load on the machine falls on both alike.
    Idle ours;
    Idle base;
    if (i % 2 == 0) {
      ours = idle_wakeups(display, program, settle, window);
      base = idle_wakeups(display, TESSARAN_PAINT_BASELINE, settle, window);
    } else {
      base = idle_wakeups(display, TESSARAN_PAINT_BASELINE, settle, window);
      ours = idle_wakeups(display, program, settle, window);
    }
    if (ours.per_second < 0 || base.per_second < 0) {
      std::printf("pair %d: a window never painted\n", i + 1);
      continue;
    }
    // A baseline that woke not at all still divides: one wake-up over the window at least.
    const double floor = 1.0 / static_cast<double>(window.count());
    const double ratio = ours.per_second / std::max(base.per_second, floor);
    ratios.push_back(ratio);
    std::printf("pair %d: program %.1f wake-ups a second, baseline %.1f, ratio %.2fx\n", i + 1, ours.per_second,
                base.per_second, ratio);
    print_top("program", ours, window);
    print_top("baseline", base, window);
  }
  XCloseDisplay(display);
  if (ratios.empty()) return 1;
  std::sort(ratios.begin(), ratios.end());
  std::printf("ratio over %zu pairs: median %.2fx, range %.2fx-%.2fx\n", ratios.size(), ratios[ratios.size() / 2],
              ratios.front(), ratios.back());
  return 0;
}
