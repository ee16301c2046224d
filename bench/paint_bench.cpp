// Time to the first frame with content: the program's shell page against a minimal
// WebKitGTK browser of ours (paint_baseline) showing a static page. Each run starts the
// program fresh, with an empty home, under one Xvfb; the two alternate (the side that goes
// first too). Content is the first text on screen below the window's top strip (the 52
// pixels where the shell draws its bar and caption buttons): at least 150 light, grey
// pixels spread over 60 pixels of width, which the page's text has and a bar, its buttons
// or a spinner have not, and no more than a twentieth of the window, which a window still
// light with the toolkit's background has. The first frame that is not all one colour is
// timed as well.
// Prints every pair, the range and the medians, and where the program's time went.
//
//   paint_bench [pairs] [program]   (default 10 pairs; the program of this build)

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
#include "desktop_run.h"
#include "temp_home.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tessaran::testing::ChildProcess;
using tessaran::testing::TempHome;
using tessaran::testing::Xvfb;

// What a screen shows: a window painted (not all one colour), and text below its top strip.
struct ScreenState {
  bool painted = false;
  bool text = false;
};

constexpr int kTopStrip = 52;
constexpr int kTextPixels = 150;
constexpr int kTextWidth = 60;
// Text covers at most a twentieth of the window below the strip.
constexpr long kMostlyDark = 20;

// Light and grey: how the page's text is drawn on the dark shell background (and the
// baseline's), unlike the accent colours of a spinner or an icon.
bool text_pixel(unsigned long pixel, const XImage* image) {
  const auto channel = [&](unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
      mask >>= 1;
      ++shift;
    }
    return static_cast<int>((pixel >> shift) & mask);
  };
  const int r = channel(image->red_mask);
  const int g = channel(image->green_mask);
  const int b = channel(image->blue_mask);
  return r >= 0xc0 && g >= 0xc0 && b >= 0xc0 && std::max({r, g, b}) - std::min({r, g, b}) <= 0x20;
}

// The mapped top-level windows of at least 400x300.
ScreenState screen_state(Display* display) {
  Window root = DefaultRootWindow(display);
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  ScreenState state;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return state;
  for (unsigned int i = 0; i < count && !state.text; ++i) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
    if (attributes.map_state != IsViewable || attributes.width < 400 || attributes.height < 300) continue;
    XImage* image = XGetImage(display, root, attributes.x, attributes.y, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) continue;
    const unsigned long first = XGetPixel(image, 0, 0);
    int light = 0;
    int left = image->width;
    int right = -1;
    for (int y = 0; y < image->height; ++y) {
      for (int x = 0; x < image->width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        if (pixel != first) state.painted = true;
        if (y >= kTopStrip && text_pixel(pixel, image)) {
          ++light;
          left = std::min(left, x);
          right = std::max(right, x);
        }
      }
    }
    // A window still showing the toolkit's own light background, before its page drew, is
    // light all over: text is a small part of a dark page.
    const long below_strip = static_cast<long>(image->width) * std::max(0, image->height - kTopStrip);
    if (light >= kTextPixels && right - left >= kTextWidth && light * kMostlyDark <= below_strip) state.text = true;
    XDestroyImage(image);
  }
  if (children) XFree(children);
  return state;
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

Phases read_phases(const std::filesystem::path& log, std::int64_t spawned_epoch_ms, double painted_ms, double text_ms) {
  Phases phases;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Two durations: from the program's run to its setup, and the setup itself.
    if (auto v = number_after(line, "native-run-to-setup elapsed_ms=")) phases["01 (run to setup, duration)"] = *v;
    if (auto v = number_after(line, "native-phase=setup-finished elapsed_ms=")) phases["02 (setup, duration)"] = *v;
    for (const auto& [key, name] : {std::pair{"main-window-create-start epoch_ms=", "03 main window creation starts"},
                                    std::pair{"main-window-shown epoch_ms=", "04 window shown"},
                                    std::pair{"frontend-executed epoch_ms=", "05 entry script runs"},
                                    std::pair{"session-bootstrap-start epoch_ms=", "07 session check starts"},
                                    std::pair{"frontend-first-paint epoch_ms=", "10 page's first frame (its rAF)"},
                                    std::pair{"page-loaded epoch_ms=", "06 page's load event"},
                                    std::pair{"session-decided epoch_ms=", "08 session decided"},
                                    std::pair{"first-screen epoch_ms=", "09 first screen committed"}}) {
      if (auto v = number_after(line, key)) phases[name] = *v - static_cast<double>(spawned_epoch_ms);
    }
  }
  phases["11 first frame on screen"] = painted_ms;
  phases["12 first text on screen"] = text_ms;
  return phases;
}

// One start: milliseconds from the spawn to its first painted frame and to its first text.
struct Run {
  std::optional<double> painted;
  std::optional<double> text;
  Phases phases;
};

Run time_to_content(Display* display, const std::string& program, const std::string& display_name, bool keep_log) {
  TempHome home;
  std::filesystem::create_directories(home.runtime_dir());
  std::filesystem::permissions(home.runtime_dir(), std::filesystem::perms::owner_all);
  const std::int64_t spawned_epoch_ms = epoch_millis();
  const auto started = Clock::now();
  ChildProcess child = ChildProcess::spawn(
      {.argv = {program}, .env = tessaran::bench::fresh_environment(home, display_name), .cwd = std::nullopt});
  Run run;
  while (Clock::now() - started < 60s) {
    const ScreenState state = screen_state(display);
    const double now = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (state.painted && !run.painted) run.painted = now;
    if (state.text) {
      run.text = now;
      if (!run.painted) run.painted = now;
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  if (keep_log) {
    const auto log = home.state_home() / "com.drovane.tessaran.desktop" / "logs" / "tessaran-shell.log";
    // Copied out before the home goes.
    const auto kept = std::filesystem::temp_directory_path() / "tessaran-paint-bench-last.log";
    std::error_code ignored;
    std::filesystem::copy_file(log, kept, std::filesystem::copy_options::overwrite_existing, ignored);
    if (run.text) run.phases = read_phases(kept, spawned_epoch_ms, *run.painted, *run.text);
  }
  child.signal(SIGTERM);
  if (!child.wait_for_exit(10s)) child.signal(SIGKILL);
  (void)child.wait_for_exit(10s);
  // The next run starts on an empty screen.
  while (screen_state(display).painted) std::this_thread::sleep_for(10ms);
  return run;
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
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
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
  std::vector<double> text_ratios;
  std::vector<double> frame_ratios;
  std::vector<double> program_text;
  std::vector<double> baseline_text;
  std::map<std::string, std::vector<double>> phase_times;
  const std::string& screen = Xvfb::instance().display();
  std::printf("pair  program: frame  text | baseline: frame  text | text ratio  frame ratio\n");
  for (int i = 0; i < pairs; ++i) {
    // Alternated, the side that goes first too, so load on the machine falls on both alike.
    Run ours;
    Run base;
    if (i % 2 == 0) {
      ours = time_to_content(display, program_path, screen, true);
      base = time_to_content(display, TESSARAN_PAINT_BASELINE, screen, false);
    } else {
      base = time_to_content(display, TESSARAN_PAINT_BASELINE, screen, false);
      ours = time_to_content(display, program_path, screen, true);
    }
    if (!ours.text || !base.text) {
      std::printf("%4d  no text within a minute (program %s, baseline %s)\n", i + 1, ours.text ? "shown" : "none",
                  base.text ? "shown" : "none");
      continue;
    }
    text_ratios.push_back(*ours.text / *base.text);
    frame_ratios.push_back(*ours.painted / *base.painted);
    program_text.push_back(*ours.text);
    baseline_text.push_back(*base.text);
    for (const auto& [name, value] : ours.phases) phase_times[name].push_back(value);
    std::printf("%4d  %14.0f %5.0f | %15.0f %5.0f | %9.2fx %11.2fx\n", i + 1, *ours.painted, *ours.text, *base.painted,
                *base.text, text_ratios.back(), frame_ratios.back());
  }
  XCloseDisplay(display);
  if (text_ratios.empty()) {
    std::fprintf(stderr, "paint_bench: no pair showed text\n");
    return 1;
  }
  const auto [text_low, text_high] = std::minmax_element(text_ratios.begin(), text_ratios.end());
  const auto [frame_low, frame_high] = std::minmax_element(frame_ratios.begin(), frame_ratios.end());
  std::printf(
      "first text:  program median %.0f ms, baseline median %.0f ms; ratio median %.2fx, range %.2fx-%.2fx "
      "(%zu pairs)\n",
      median(program_text), median(baseline_text), median(text_ratios), *text_low, *text_high, text_ratios.size());
  std::printf("first frame: ratio median %.2fx, range %.2fx-%.2fx\n", median(frame_ratios), *frame_low, *frame_high);
  // Where the program's time went, run by run, from its own start-up lines.
  std::printf("program's phases, ms from the spawn (median of the runs that logged each):\n");
  for (const auto& [name, values] : phase_times) {
    std::printf("  %-34s %7.1f  (%zu runs)\n", name.c_str() + 3, median(values), values.size());
  }
  // The start-up lines of the last run.
  std::ifstream in(std::filesystem::temp_directory_path() / "tessaran-paint-bench-last.log");
  for (std::string line; std::getline(in, line);) {
    if (line.find("startup:") != std::string::npos) std::printf("  %s\n", line.c_str());
  }
  return 0;
}
