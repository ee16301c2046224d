#include "journey.h"

#include <fstream>
#include <iostream>

#include "missing_tool.h"

namespace tessaran::journeys {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path shots_dir(const Desktop& desktop) { return desktop.home().parent_path() / "shots"; }

std::string case_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

bool Journey::start_desktop(DesktopOptions options) {
  desktop_ = std::make_unique<Desktop>(options);
  if (!desktop_->failure().empty()) {
    const std::string reason = desktop_->failure();
    desktop_.reset();
    if (::tessaran::testing::running_under_ci()) {
      ADD_FAILURE() << "missing under CI: " << reason;
    } else {
      [&] { GTEST_SKIP() << reason; }();
    }
    return false;
  }
  screen_ = std::make_unique<Screen>(desktop_->display());
  fs::create_directories(shots_dir(*desktop_));
  return true;
}

void Journey::snap(const std::string& label) {
  if (!screen_) return;
  char number[16];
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
        return image.width > 0 && image.share_near(all, image.dominant_colour(all), 8) < 0.98;
      },
      10s);
}

void Journey::press(const Element& element) {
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

void Journey::TearDown() {
  if (!desktop_) return;
  if (HasFailure()) {
    const fs::path out = fs::path(TESSARAN_JOURNEY_ARTIFACTS) / case_name();
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out);
    snap("end");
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
  programs_.push_back(std::make_unique<Program>(*desktop_, std::move(args), std::move(extra_env)));
  return *programs_.back();
}

Program& Journey::start_program_from(const fs::path& executable, std::vector<std::string> args,
                                     std::vector<std::string> extra_env) {
  programs_.push_back(std::make_unique<Program>(*desktop_, executable, std::move(args), std::move(extra_env)));
  return *programs_.back();
}

}  // namespace tessaran::journeys
