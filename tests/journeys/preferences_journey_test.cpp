// Preferences as a new user first meets it: opened in a fresh home with nothing touched,
// it shows no error. Under sway's stock configuration (which gives a window its own title
// bar, without buttons) Preferences, tiled and floating, and About as sway lays it out
// close by their own control.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "world_journey.h"

namespace tessaran::journeys {
namespace {

using namespace std::chrono_literals;

class Preferences : public WorldJourney {};

bool shows_text(const Element& e, const std::string& text) {
  return e.name.find(text) != std::string::npos || e.text.find(text) != std::string::npos;
}

TEST_F(Preferences, OpenedInAFreshHomeItShowsNoError) {
  if (!start_world()) return;
  // A new account's home: no user-dirs set-up ran, so no Downloads folder either.
  std::filesystem::remove(desktop().config_home() / "user-dirs.dirs");
  std::filesystem::remove_all(desktop().downloads_dir());
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));
  ASSERT_TRUE(focus_main_window(program));
  ASSERT_TRUE(screen().key("ctrl+comma"));
  ASSERT_TRUE(program.wait_for([](const Element& e) { return shows_text(e, "Download folder"); }, 30s))
      << "Preferences shows no download folder:\n"
      << describe(program.elements());
  // The home's Downloads folder is shown once the pane has read it.
  const std::string downloads = desktop().downloads_dir().string();
  EXPECT_TRUE(program.wait_for([&](const Element& e) { return shows_text(e, downloads); }, 20s))
      << "Preferences does not show the download folder " << downloads << ":\n"
      << describe(program.elements());
  // Every read of the pane has answered by now; give a late failure as long again.
  std::this_thread::sleep_for(2s);
  const auto shown = program.elements();
  snap("preferences-fresh-home");
  for (const auto& e : shown) {
    EXPECT_FALSE(shows_text(e, "Could not") || shows_text(e, "could not") || e.role == "alert" ||
                 e.role == "notification")
        << "a fresh Preferences shows an error: " << e.role << " \"" << e.name << "\" " << e.text << "\n"
        << program.log();
  }
}

// The program's web processes: WebKit's children of it, by pid.
std::set<pid_t> web_processes_of(pid_t program) {
  std::set<pid_t> out;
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
    if (parent == program && state != "Z" && line.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) {
      out.insert(pid);
    }
  }
  return out;
}

// Preferences comes up from the window prepared ahead: the shortcut shows its content and
// starts no web process (the prepared window runs in the shell's own one).
TEST_F(Preferences, OpensFromThePreparedWindowStartingNoProcess) {
  if (!start_world()) return;
  // The preparation is told at debug level.
  Program& program = start_program_in_world({}, {"TESSARAN_LOG_LEVEL=debug"});
  ASSERT_TRUE(sign_in(program));
  ASSERT_TRUE(program.wait_for_log("sync: prewarmed the Preferences window", 60s))
      << "the Preferences window was never prepared:\n"
      << program.log();
  // Tabs warm up in the background: the set of processes settles first.
  std::set<pid_t> settled = web_processes_of(program.pid());
  auto unchanged_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(poll_until(
      [&] {
        const auto now = web_processes_of(program.pid());
        if (now != settled) {
          settled = now;
          unchanged_since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - unchanged_since >= 3s;
      },
      60s));
  ASSERT_TRUE(focus_main_window(program));
  ASSERT_TRUE(screen().key("ctrl+comma"));
  ASSERT_TRUE(program.wait_for([](const Element& e) { return shows_text(e, "Download folder"); }, 30s))
      << "Preferences shows no download folder:\n"
      << describe(program.elements());
  snap("preferences-from-prepared-window");
  std::set<pid_t> started;
  for (pid_t pid : web_processes_of(program.pid())) {
    if (!settled.contains(pid)) started.insert(pid);
  }
  EXPECT_TRUE(started.empty()) << "opening Preferences started " << started.size() << " web process(es)";
}

class SwayStock : public WorldJourney {
 protected:
  Desktop::Output swaymsg(const std::string& command) {
    return desktop().run({"/usr/bin/swaymsg", "-s", desktop().sway_socket(), command});
  }

  // The window of the program whose title holds `title`, once shown.
  std::optional<Screen::Window> window_titled(const Program& program, const std::string& title) {
    std::optional<Screen::Window> found;
    poll_until(
        [&] {
          for (auto window : screen().shown_windows_of(program.pid())) {
            if (screen().title(window).find(title) != std::string::npos) found = window;
          }
          return found.has_value();
        },
        30s);
    return found;
  }

  // The window's "Close" buttons, top first: the title bar's ×, then any in the page.
  std::vector<Element> close_buttons(const Program& program, const std::string& title) {
    std::vector<Element> found;
    poll_until(
        [&] {
          found.clear();
          for (const auto& e : program.elements()) {
            if (e.role == "push button" && e.name == "Close" && e.window.find(title) != std::string::npos) {
              found.push_back(e);
            }
          }
          return !found.empty();
        },
        20s);
    std::sort(found.begin(), found.end(), [](const Element& a, const Element& b) { return a.box.y < b.box.y; });
    return found;
  }

  // Lays the window out as asked, finds its own close control and closes it by a click.
  // Without a layout asked for, the window stays as sway laid it out.
  void close_by_own_control(Program& program, const std::string& title, std::optional<bool> floating,
                            bool by_page_button) {
    auto window = window_titled(program, title);
    ASSERT_TRUE(window) << "no window titled " << title << " shows";
    if (floating) {
      // Tiled, in a tabbed container: the window has the whole width (half of it is less
      // than Preferences' least width, and would cut its right side off).
      const std::string which = "[con_id=" + std::to_string(*window) + "] ";
      ASSERT_EQ(swaymsg(which + "floating " + (*floating ? "enable" : "disable")).status, 0);
      if (!*floating) {
        ASSERT_EQ(swaymsg(which + "layout tabbed").status, 0);
      }
    }
    const auto placed = settled_geometry(*window);
    ASSERT_TRUE(placed);
    const auto buttons = close_buttons(program, title);
    snap(title + (!floating ? "-as-sway-laid-it-out" : *floating ? "-floating" : "-tiled"));
    ASSERT_FALSE(buttons.empty()) << title << " shows no close control of its own:\n" << describe(program.elements());
    Element chosen = by_page_button ? buttons.back() : buttons.front();
    if (!by_page_button) {
      // The title bar's × is GTK's own widget, whose place the tree tells in the surface's
      // coordinates with its shadow: it is aimed at where the header bar draws it, centred
      // in the bar's 46 pixels, 24 in from the window's right edge.
      chosen.box = Box{placed->x + placed->width - 36, placed->y + 11, 24, 24};
    }
    press(chosen);
    EXPECT_TRUE(poll_until(
        [&] {
          const auto shown = screen().shown_windows_of(program.pid());
          return std::find(shown.begin(), shown.end(), *window) == shown.end();
        },
        20s))
        << "a click on " << title << "'s close control at " << chosen.box.center_x() << "," << chosen.box.center_y()
        << " did not close it; the window is at " << screen().frame(*window).value_or(Box{}).x << ","
        << screen().frame(*window).value_or(Box{}).y;
  }
};

TEST_F(SwayStock, PreferencesAndAboutCloseByTheirOwnControlTiledAndFloating) {
  if (!start_world({.sway_stock = true})) return;
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));
  for (const bool floating : {false, true}) {
    SCOPED_TRACE(floating ? "floating" : "tiled");
    ASSERT_TRUE(focus_main_window(program));
    ASSERT_TRUE(screen().key("ctrl+comma"));
    ASSERT_NO_FATAL_FAILURE(close_by_own_control(program, "Preferences", floating, false));

    ASSERT_TRUE(focus_main_window(program));
    auto menu = program.wait_for("push button", "Menu", 30s);
    ASSERT_TRUE(menu);
    press(*menu);
    auto help = program.wait_for_menu_entry("Help", 10s);
    ASSERT_TRUE(help);
    press(*help);
    auto about = program.wait_for_menu_entry("About", 10s);
    ASSERT_TRUE(about);
    press(*about);
    // As sway lays it out (a window of a fixed size floats): once by the title bar's ×,
    // once by the page's own Close button.
    ASSERT_NO_FATAL_FAILURE(close_by_own_control(program, "About", std::nullopt, floating));
  }
  EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace tessaran::journeys
