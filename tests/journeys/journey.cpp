/*
 * Carries a journey from an opened desktop session to its teardown. A start either leaves both a
 * desktop and a screen behind or neither, and the rest relies on that: programs run on the
 * desktop, while clicks, captures and window geometry go through the screen. Interactions poll
 * until the screen shows the expected state instead of trusting a single reading. Teardown gathers
 * evidence after a failure while programs and screen still exist, then ends the programs.
 */
#include "journey.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "missing_tool.h"

namespace tessaran::journeys {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path shots_dir(const Desktop& desktop) { return desktop.home().parent_path() / "shots"; }

// Valid only while a test runs, as there is no current test info otherwise. The result, such as
// "Locale.GermanInThePageSwitchesTheNativeMenuAndTheTray", is both the key in the skip list and
// the artifact folder's name.
std::string case_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// The reason a journey cannot run under the session, from the list of expected skips
// (tests/journeys/expected-skips: a session, a journey, the reason, one a line).

std::optional<std::string> expected_skip(Session session, const std::string& journey) {
  std::istringstream lines(read_text(fs::path(TESSARAN_SOURCE_DIR) / "tests" / "journeys" / "expected-skips"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string on;
    std::string name;
    words >> on >> name;
    if (on.empty() || on.starts_with("#") || on != session_name(session) || name != journey) continue;
    std::string reason;
    // The rest of the line is the reason, spaces included. An entry without one still gives a
    // value, an empty string, so the journey is skipped all the same.
    std::getline(words >> std::ws, reason);
    return reason;
  }
  return std::nullopt;
}

}  // namespace

bool Journey::start_desktop(DesktopOptions options) {
  auto missing = [](const std::string& reason) {
    if (::tessaran::testing::running_under_ci()) {
      ADD_FAILURE() << "missing under CI: " << reason;
    } else {
      // GTEST_SKIP returns from the function it stands in, without a value; the lambda takes that
      // return so that this one can still answer false.
      [&] { GTEST_SKIP() << reason; }();
    }
    return false;
  };
  // What a desktop cannot do is listed with its reason; CI fails on any other skip.
  if (auto session = chosen_session()) {
    // Looked up before any desktop is built, so a listed journey skips under CI too and never
    // reaches `missing`.
    if (auto reason = expected_skip(*session, case_name())) {
      [&] { GTEST_SKIP() << "not under " << session_name(*session) << ": " << *reason; }();
      return false;
    }
  }
  desktop_ = std::make_unique<Desktop>(options);
  if (!desktop_->failure().empty()) {
    // Copied first, because the reset destroys the desktop that reported it.
    const std::string reason = desktop_->failure();
    desktop_.reset();
    return missing(reason);
  }
  screen_ = std::make_unique<Screen>(*desktop_);
  if (!screen_->ready()) {
    const std::string reason = screen_->failure();
    // The screen was built on the desktop, so it goes first. With the desktop gone as well,
    // TearDown has nothing to do.
    screen_.reset();
    desktop_.reset();
    return missing(reason);
  }
  fs::create_directories(shots_dir(*desktop_));
  return true;
}

void Journey::snap(const std::string& label) {
  if (!screen_) return;
  char number[16];
  // Counted up before use and padded, so the files sort in the order taken:
  // 01-setting-changed.png, 02-linked.png.
  std::snprintf(number, sizeof number, "%02d", ++shots_);
  screen_->capture_screen().save_png(shots_dir(*desktop_) / (std::string(number) + "-" + label + ".png"));
}

bool Journey::drawn(const Element& element) {
  // The accessibility tree may tell of an element a frame before it is painted: a user
  // sees it once its place on screen is no longer one flat colour.
  return poll_until(
      [&] {
        const Image image = screen_->capture(element.box);
        const Box all{0, 0, image.width, image.height};
        // An empty capture counts as not drawn yet, and the width test keeps the colour functions
        // from running on it.
        return image.width > 0 && image.share_near(all, image.dominant_colour(all), 8) < 0.98;
      },
      10s);
}

void Journey::press(const Element& element) {
  // Not fatal: the click still follows when the element was never drawn, at the position held in
  // `element`.
  EXPECT_TRUE(drawn(element)) << element.role << " \"" << element.name << "\" was never drawn";
  screen_->click(element.box.center_x(), element.box.center_y());
}

std::optional<Screen::Window> Journey::focus_main_window(const Program& program) {
  std::optional<Screen::Window> window;
  poll_until([&] { return (window = screen_->main_window_of(program.pid())).has_value(); }, 30s);
  if (!window) return std::nullopt;
  if (!screen_->activate(*window, 10s)) return std::nullopt;
  return window;
}

std::optional<Box> Journey::settled_geometry(Screen::Window window) {
  std::optional<Box> last;
  // Settled means two readings in a row agree. A failed reading clears `last`, so the comparison
  // starts afresh; running out of time is no failure here.
  poll_until(
      [&] {
        auto now = screen_->geometry(window);
        const bool same = now && last && now->width == last->width && now->height == last->height &&
                          now->x == last->x && now->y == last->y;
        last = now;
        return same;
      },
      5s);
  // A change arriving just after the two equal readings is still picked up; if this last reading
  // fails, the polled one stands.
  std::this_thread::sleep_for(300ms);
  auto again = screen_->geometry(window);
  return again ? again : last;
}

std::optional<Box> Journey::resize_by_corner(Screen::Window window, const Box& before) {
  // For an 800x600 window at 0,0 the pointer goes from 798,598 to 638,498, which asks for 640x500.
  screen_->drag(before.x + before.width - 2, before.y + before.height - 2, before.x + before.width - 162,
                before.y + before.height - 102);
  const bool followed = poll_until(
      [&] {
        auto now = screen_->geometry(window);
        // Less than the full pull is enough: 800x600 must fall below 700x540, in both directions.
        return now && now->width < before.width - 100 && now->height < before.height - 60;
      },
      10s);
  EXPECT_TRUE(followed) << "dragging the window's corner did not resize it (was " << before.width << "x"
                        << before.height << ")";
  if (!followed) return std::nullopt;
  return settled_geometry(window);
}

void Journey::open_menu_entry(Program& program, const std::string& top, const std::string& entry) {
  // A failed ASSERT leaves only this function, so callers need ASSERT_NO_FATAL_FAILURE to stop as
  // well.
  ASSERT_TRUE(focus_main_window(program));
  auto menu = program.wait_for("push button", "Menu", 30s);
  ASSERT_TRUE(menu) << "no Menu button in the top bar";
  press(*menu);
  auto group = program.wait_for_menu_entry(top, 10s);
  ASSERT_TRUE(group) << "the menu did not open";
  press(*group);
  auto item = program.wait_for_menu_entry(entry, 10s);
  ASSERT_TRUE(item) << top << " has no " << entry;
  press(*item);
}

void Journey::TearDown() {
  if (!desktop_) return;
  if (HasFailure()) {
    // The X11 session's under the folder itself, a Wayland session's in a folder of its own.
    fs::path out = fs::path(TESSARAN_JOURNEY_ARTIFACTS);
    if (wayland(desktop_->session())) out /= session_name(desktop_->session());
    out /= case_name();
    std::error_code ec;
    // Clears what an earlier run of the same case left, so the two do not mix.
    fs::remove_all(out, ec);
    fs::create_directories(out);
    // Taken before the copy below, so it lands among the kept screenshots, and before the programs
    // end.
    snap("end");
    // Errors go into `ec` and are not looked at: a log that cannot be copied does not keep the
    // rest from being gathered.
    fs::copy(shots_dir(*desktop_), out / "shots", fs::copy_options::recursive, ec);
    fs::copy_file(Program::log_path(*desktop_), out / "tessaran-shell.log", ec);
    fs::copy_file(Program::output_path(*desktop_), out / "program-output.log", ec);
    for (auto it = programs_.rbegin(); it != programs_.rend(); ++it) {
      if (!(*it)->running()) continue;
      std::ofstream(out / "what-the-windows-showed.txt") << describe((*it)->elements());
      break;
    }
    if (keep_world) keep_world(out);
    std::cerr << "journey: kept the screenshots and logs of this failure in " << out << "\n";
  }
  while (!programs_.empty()) programs_.pop_back();
}

Program& Journey::start_program(std::vector<std::string> args, std::vector<std::string> extra_env) {
  return keep(std::make_unique<Program>(*desktop_, std::move(args), std::move(extra_env)));
}

Program& Journey::start_program_from(const fs::path& executable, std::vector<std::string> args,
                                     std::vector<std::string> extra_env) {
  return keep(std::make_unique<Program>(*desktop_, executable, std::move(args), std::move(extra_env)));
}

Program& Journey::keep(std::unique_ptr<Program> program) {
  if (wayland(desktop_->session())) {
    // The callback reaches the screen through `this`, so the screen has to outlive the program.
    program->set_origin(
        [this](pid_t pid, const std::string& title, const Box& own) { return screen_->origin_of(pid, title, own); });
  }
  programs_.push_back(std::move(program));
  // The vector holds pointers, so this reference stays good when more programs are added, until
  // TearDown removes its program.
  return *programs_.back();
}

}  // namespace tessaran::journeys
