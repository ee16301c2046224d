// A finished job while the user is in another window: a generator on a tool page runs a
// job; the user turns to another window; when the job finishes, the desktop's
// notification daemon (dunst) shows its toast and the program's icon carries the unread
// badge. A click on the toast brings the program forward on the job's creation, and the
// badge goes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "world_journey.h"

namespace tessaran::journeys {
namespace {

using namespace std::chrono_literals;

class Notify : public WorldJourney {};

TEST_F(Notify, AFinishedJobShowsAToastAndTheBadgeAndItsClickOpensTheJob) {
  if (!start_world({.notifications = true})) return;
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));
  auto main = screen().main_window_of(program.pid());
  ASSERT_TRUE(main);
  const auto plain_icon = screen().icon(*main);
  ASSERT_FALSE(plain_icon.empty()) << "the main window has no icon";

  // Tools → the image generator → Generate image.
  auto tools = program.wait_for("page tab", "Tools", 30s);
  ASSERT_TRUE(tools) << "no Tools tab:\n" << describe(program.elements());
  press(*tools);
  auto generator = program.wait_for("link", "image-generator", 30s);
  ASSERT_TRUE(generator) << "the Tools page shows no image generator:\n" << describe(program.elements());
  press(*generator);
  auto generate = program.wait_for("push button", "Generate image", 30s);
  ASSERT_TRUE(generate) << "the generator page shows no Generate button:\n" << describe(program.elements());
  press(*generate);
  ASSERT_TRUE(wait_for_page(
      "tool", [](const nlohmann::json& r) { return r["shows"].contains("job") && r["shows"]["job"].is_object(); }, 30s))
      << "the generator started no job";
  snap("generating");

  // The user turns to another window while the job runs.
  const auto other = screen().open_other_window("Notes");
  ASSERT_TRUE(screen().activate(other, 10s)) << "the other window did not come forward";
  ASSERT_EQ(world().finish_jobs(), 1);
  const auto jobs = world().jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const std::string creation = jobs[0]["creation"].get<std::string>();

  std::vector<Screen::Window> toasts;
  ASSERT_TRUE(poll_until([&] { return !(toasts = screen().shown_windows_of_class("Dunst")).empty(); }, 30s))
      << "no toast showed";
  snap("toast");
  EXPECT_TRUE(poll_until([&] { return screen().icon(*main) != plain_icon; }, 10s))
      << "the program's icon shows no unread badge";
  EXPECT_NE(screen().active_window(), main) << "the program came forward by itself";

  // A click on the toast, as a user clicks it.
  const auto toast = screen().geometry(toasts.front());
  ASSERT_TRUE(toast);
  const long before = seq_of(world().page("creation"));
  screen().click(toast->center_x(), toast->center_y());

  // The toast went to dunst's history when the click closed it.
  EXPECT_TRUE(poll_until(
      [&] {
        const auto history = desktop().notification_history();
        return std::any_of(history.begin(), history.end(), [](const Desktop::Notice& n) {
          return n.summary == "Your image is ready" && n.body == "Generated with image-generator";
        });
      },
      10s))
      << "dunst did not show the job's toast";
  EXPECT_TRUE(poll_until([&] { return screen().active_window() == main; }, 10s))
      << "the click did not bring the program forward";
  auto shown = wait_for_page(
      "creation",
      [&](const nlohmann::json& r) { return seq_of(r) > before && r["shows"].value("creation", "") == creation; }, 30s);
  EXPECT_TRUE(shown) << "the click did not open the job's creation";
  EXPECT_TRUE(program.wait_for(
      [](const Element& e) {
        return e.role == "page tab" && e.has_state("selected") && e.name.find("Generated image") != std::string::npos;
      },
      30s))
      << "the job's tab is not the active one:\n"
      << describe(program.elements());
  EXPECT_TRUE(poll_until([&] { return screen().icon(*main) == plain_icon; }, 10s))
      << "the window did not get its own icon back";
  snap("job-opened");
  screen().close_other_window(other);
}

}  // namespace
}  // namespace tessaran::journeys
