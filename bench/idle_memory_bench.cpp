// Private dirty memory at idle, every process: the program against the minimal WebKitGTK
// window of paint_baseline. Each run starts fresh with an empty home under one Xvfb, waits
// until a window painted and then `settle` seconds more (the program's late start-up work,
// the prewarmed Preferences window among it, has run by then), and sums Private_Dirty of
// /proc/<pid>/smaps_rollup over the process and all its descendants (WebKit's web and
// network processes). The two alternate; every pair is printed with each process, then the
// range of the ratios.
//
//   idle_memory_bench [pairs] [settle seconds] [program]   (default 5 pairs, 20 s)

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
using tessaran::bench::ProcessUse;
using tessaran::testing::ChildProcess;
using tessaran::testing::TempHome;
using tessaran::testing::Xvfb;

using tessaran::bench::ignore_x_error;
using tessaran::bench::painted_window_shown;

// The processes of one start at idle; empty when no window painted within a minute.
std::vector<ProcessUse> idle_use(Display* display, const std::string& program, std::chrono::seconds settle) {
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
  std::vector<ProcessUse> use;
  if (painted) {
    std::this_thread::sleep_for(settle);
    use = tessaran::bench::process_tree(child.pid());
  }
  child.signal(SIGTERM);
  if (!child.wait_for_exit(10s)) child.signal(SIGKILL);
  (void)child.wait_for_exit(10s);
  // WebKit's children leave with their parent; the next run starts on an empty screen.
  while (painted_window_shown(display)) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);
  return use;
}

double total_mib(const std::vector<ProcessUse>& use) {
  long kib = 0;
  for (const auto& p : use) kib += std::max(0L, p.private_dirty_kib);
  return static_cast<double>(kib) / 1024.0;
}

void print_processes(const char* side, const std::vector<ProcessUse>& use) {
  for (const auto& p : use) {
    std::printf("    %-8s %-16s pid %-7d started +%6.0f ms  private dirty %7.1f MiB\n", side, p.name.c_str(), p.pid,
                p.started_ms, static_cast<double>(p.private_dirty_kib) / 1024.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::chrono::seconds settle{argc > 2 ? std::max(0, std::atoi(argv[2])) : 20};
  const std::string program = argc > 3 ? argv[3] : TESSARAN_DESKTOP_PROGRAM;
  if (!Xvfb::instance().ready()) {
    std::fprintf(stderr, "idle_memory_bench: no X server could be started\n");
    return 1;
  }
  Display* display = XOpenDisplay(Xvfb::instance().display().c_str());
  if (display == nullptr) {
    std::fprintf(stderr, "idle_memory_bench: cannot open %s\n", Xvfb::instance().display().c_str());
    return 1;
  }
  XSetErrorHandler(ignore_x_error);
  // A binary just linked sits dirty in the page cache, and its mapped pages count as the
  // process's private dirty memory until written back.
  ::sync();
  std::vector<double> ratios;
  for (int i = 0; i < pairs; ++i) {
    // Alternated, the side that goes first too, so load on the machine falls on both alike.
    std::vector<ProcessUse> ours;
    std::vector<ProcessUse> base;
    if (i % 2 == 0) {
      ours = idle_use(display, program, settle);
      base = idle_use(display, TESSARAN_PAINT_BASELINE, settle);
    } else {
      base = idle_use(display, TESSARAN_PAINT_BASELINE, settle);
      ours = idle_use(display, program, settle);
    }
    if (ours.empty() || base.empty()) {
      std::printf("pair %d: a window never painted\n", i + 1);
      continue;
    }
    const double ratio = total_mib(ours) / total_mib(base);
    ratios.push_back(ratio);
    std::printf("pair %d: program %.1f MiB in %zu processes, baseline %.1f MiB in %zu, ratio %.2fx\n", i + 1,
                total_mib(ours), ours.size(), total_mib(base), base.size(), ratio);
    print_processes("program", ours);
    print_processes("baseline", base);
  }
  XCloseDisplay(display);
  if (ratios.empty()) return 1;
  std::sort(ratios.begin(), ratios.end());
  std::printf("ratio over %zu pairs: median %.2fx, range %.2fx-%.2fx\n", ratios.size(), ratios[ratios.size() / 2],
              ratios.front(), ratios.back());
  return 0;
}
