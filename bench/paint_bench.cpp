// Time to a painted window: the program against a minimal WebKitGTK browser of ours
// (paint_baseline) showing a static page. Each run starts the program fresh, with an
// empty home, under one Xvfb; the two alternate. A window counts as painted once its
// pixels are no longer all one colour (a window shows its background until the page
// draws). Prints both medians and their ratio.
//
//   paint_bench [runs] [program]   (default 10 of each; the program of this build)

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

std::vector<std::string> fresh_environment(const TempHome& home, const std::string& display) {
  std::vector<std::string> env = {
      "HOME=" + home.root().string(), "XDG_CONFIG_HOME=" + home.config_home().string(),
      "XDG_STATE_HOME=" + home.state_home().string(), "XDG_DATA_HOME=" + home.data_home().string(),
      "XDG_CACHE_HOME=" + home.cache_home().string(), "XDG_RUNTIME_DIR=" + home.runtime_dir().string(),
      "DISPLAY=" + display, "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "PATH=/usr/bin:/bin",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home.runtime_dir() / "no-bus").string(),
      // Nothing leaves the machine: the product tab and reports meet a closed port.
      "HTTP_PROXY=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9"};
  if (geteuid() == 0) env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  return env;
}

// A mapped top-level window of at least 400x300 whose pixels are not all one colour.
bool painted_window_shown(Display* display) {
  Window root = DefaultRootWindow(display);
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return false;
  bool painted = false;
  for (unsigned int i = 0; i < count && !painted; ++i) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
    if (attributes.map_state != IsViewable || attributes.width < 400 || attributes.height < 300) continue;
    XImage* image = XGetImage(display, root, attributes.x, attributes.y, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) continue;
    const unsigned long first = XGetPixel(image, 0, 0);
    for (int y = 0; y < image->height && !painted; y += 2) {
      for (int x = 0; x < image->width; x += 2) {
        if (XGetPixel(image, x, y) != first) {
          painted = true;
          break;
        }
      }
    }
    XDestroyImage(image);
  }
  if (children) XFree(children);
  return painted;
}

std::int64_t epoch_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The number after `key` in a line, if the line has it.
std::optional<double> number_after(const std::string& line, std::string_view key) {
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(line.c_str() + at + key.size(), nullptr);
}

// Where one run's time went, in milliseconds from the spawn, from the program's start-up lines.
using Phases = std::map<std::string, double>;

Phases read_phases(const std::filesystem::path& log, std::int64_t spawned_epoch_ms, double painted_ms) {
  Phases phases;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Two durations: from the program's run to its setup, and the setup itself.
    if (auto v = number_after(line, "native-run-to-setup elapsed_ms=")) phases["1 (run to setup, duration)"] = *v;
    if (auto v = number_after(line, "native-phase=setup-finished elapsed_ms=")) phases["2 (setup, duration)"] = *v;
    for (const auto& [key, name] : {std::pair{"main-window-create-start epoch_ms=", "3 main window creation starts"},
                                    std::pair{"main-window-shown epoch_ms=", "4 window shown"},
                                    std::pair{"frontend-executed epoch_ms=", "5 entry script runs"},
                                    std::pair{"session-bootstrap-start epoch_ms=", "6 first render committed"},
                                    std::pair{"frontend-first-paint epoch_ms=", "7 page's first frame"}}) {
      if (auto v = number_after(line, key)) phases[name] = *v - static_cast<double>(spawned_epoch_ms);
    }
  }
  phases["8 painted on screen"] = painted_ms;
  return phases;
}

// Milliseconds from the start of the process to its first painted window, or none.
std::optional<double> time_to_paint(Display* display, const std::string& program, const std::string& display_name,
                                    std::optional<std::filesystem::path>* log_out, Phases* phases_out = nullptr) {
  TempHome home;
  std::filesystem::create_directories(home.runtime_dir());
  std::filesystem::permissions(home.runtime_dir(), std::filesystem::perms::owner_all);
  const std::int64_t spawned_epoch_ms = epoch_millis();
  const auto started = Clock::now();
  ChildProcess child =
      ChildProcess::spawn({.argv = {program}, .env = fresh_environment(home, display_name), .cwd = std::nullopt});
  std::optional<double> millis;
  while (Clock::now() - started < 60s) {
    if (painted_window_shown(display)) {
      millis = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  if (log_out) {
    *log_out = home.state_home() / "com.drovane.tessaran.desktop" / "logs" / "tessaran-shell.log";
    // Copied out before the home goes.
    const auto kept = std::filesystem::temp_directory_path() / "tessaran-paint-bench-last.log";
    std::error_code ignored;
    std::filesystem::copy_file(**log_out, kept, std::filesystem::copy_options::overwrite_existing, ignored);
    *log_out = kept;
    if (phases_out && millis) *phases_out = read_phases(kept, spawned_epoch_ms, *millis);
  }
  child.signal(SIGTERM);
  if (!child.wait_for_exit(10s)) child.signal(SIGKILL);
  (void)child.wait_for_exit(10s);
  // The next run starts on an empty screen.
  while (painted_window_shown(display)) std::this_thread::sleep_for(10ms);
  return millis;
}

// Windows come and go between two requests: their errors are expected, not fatal.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string program_path = argc > 2 ? argv[2] : TESSARAN_DESKTOP_PROGRAM;
  if (!Xvfb::instance().ready()) {
    std::fprintf(stderr, "paint_bench: no X server could be started\n");
    return 1;
  }
  Display* display = XOpenDisplay(Xvfb::instance().display().c_str());
  if (display == nullptr) {
    std::fprintf(stderr, "paint_bench: cannot open %s\n", Xvfb::instance().display().c_str());
    return 1;
  }
  XSetErrorHandler(ignore_x_error);
  std::vector<double> program_times;
  std::vector<double> baseline_times;
  std::optional<std::filesystem::path> last_log;
  std::map<std::string, std::vector<double>> phase_times;
  for (int i = 0; i < runs; ++i) {
    // Alternated, so load on the machine falls on both alike.
    Phases phases;
    if (auto t = time_to_paint(display, program_path, Xvfb::instance().display(), &last_log, &phases)) {
      program_times.push_back(*t);
      for (const auto& [name, value] : phases) phase_times[name].push_back(value);
    }
    if (auto t = time_to_paint(display, TESSARAN_PAINT_BASELINE, Xvfb::instance().display(), nullptr)) {
      baseline_times.push_back(*t);
    }
  }
  XCloseDisplay(display);
  if (program_times.empty() || baseline_times.empty()) {
    std::fprintf(stderr, "paint_bench: a window never painted\n");
    return 1;
  }
  const double program = median(program_times);
  const double baseline = median(baseline_times);
  std::printf("program  median %.1f ms (%zu runs)\nbaseline median %.1f ms (%zu runs)\nratio %.2fx\n", program,
              program_times.size(), baseline, baseline_times.size(), program / baseline);
  // Where the program's time went, run by run, from its own start-up lines.
  std::printf("program's phases, ms from the spawn (median of the runs that logged each):\n");
  for (const auto& [name, values] : phase_times) {
    std::printf("  %-28s %7.1f  (%zu runs)\n", name.c_str() + 2, median(values), values.size());
  }
  // The start-up lines of the last run.
  if (last_log) {
    std::ifstream in(*last_log);
    for (std::string line; std::getline(in, line);) {
      if (line.find("startup:") != std::string::npos) std::printf("  %s\n", line.c_str());
    }
  }
  return 0;
}
