// Frame scrubbing on a creation page: "Scrub frames" has the program install the video
// tool (with its progress in the shell's dialog, as for an export), fetch the video, cut
// its frames and serve them to the page, which shows the first, a middle and the last one
// ready. The pictures are the video's: on
// screen they are not flat, and the first and the last differ (the test video moves).
// The program's download of the video carries the page's user agent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "creation_journey.h"

namespace tessaran::journeys {
namespace {

using namespace std::chrono_literals;

// The mean difference of two pictures of one size, per channel (0..255).
double mean_difference(const Image& a, const Image& b) {
  if (a.rgb.size() != b.rgb.size() || a.rgb.empty()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) sum += std::abs(int(a.rgb[i]) - int(b.rgb[i]));
  return sum / double(a.rgb.size());
}

class Scrub : public CreationJourney {};

TEST_F(Scrub, TheCreationPageShowsTheVideosFramesFromTheProgram) {
  if (!start_world()) return;
  // Slow enough to see the install's dialog.
  world().pace_component(4 * 1024, 100ms);
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));
  auto creation = open_creation(program, "Videos", "Waves");
  ASSERT_TRUE(creation);
  const std::string source = (*creation)["shows"]["media_download_url"].get<std::string>();

  auto scrub = program.wait_for("push button", "Scrub frames", 30s);
  ASSERT_TRUE(scrub) << describe(program.elements());
  press(*scrub);
  EXPECT_TRUE(program.wait_for("progress bar", "Installing video tools", 30s))
      << "the first scrub showed no install of the video tool:\n"
      << describe(program.elements());
  snap("installing");

  // The page shows three frames once the program has them ready: pictures of the video's size.
  auto shown = wait_for_page(
      "creation",
      [](const nlohmann::json& r) { return r["shows"].value("frames_shown", nlohmann::json::array()).size() == 3; },
      120s);
  ASSERT_TRUE(shown) << "the page never showed three frames: "
                     << (world().page("creation") ? (*world().page("creation"))["shows"].dump() : "no report");
  EXPECT_FALSE((*shown)["shows"].contains("frame_error")) << (*shown)["shows"].dump();
  EXPECT_EQ((*shown)["shows"].value("tool", nlohmann::json()).value("status", ""), "ready")
      << "the page was never told the tool is there";
  const auto session = (*shown)["shows"]["scrub"];
  EXPECT_GT(session.value("frameCount", 0), 2) << session.dump();
  for (const auto& frame : (*shown)["shows"]["frames_shown"]) {
    EXPECT_EQ(frame.value("width", 0), session.value("width", -1)) << frame.dump();
    EXPECT_EQ(frame.value("height", 0), session.value("height", -1)) << frame.dump();
  }

  // On screen: the first and the last frame are pictures, and not the same one.
  std::optional<Element> first, last;
  const int last_frame = [&] {
    int most = 0;
    for (const auto& frame : (*shown)["shows"]["frames_shown"]) most = std::max(most, frame.value("frame", 0));
    return most;
  }();
  ASSERT_GT(last_frame, 0);
  first = program.wait_for("image", "frame 0", 30s);
  last = program.wait_for("image", "frame " + std::to_string(last_frame), 30s);
  ASSERT_TRUE(first && last) << describe(program.elements());
  ASSERT_TRUE(drawn(*first) && drawn(*last)) << "the frames are not painted";
  snap("frames");
  const Image a = screen().capture(first->box);
  const Image b = screen().capture(last->box);
  EXPECT_GT(mean_difference(a, b), 4.0) << "the first and the last frame look the same";

  // The program fetched the video itself, presenting itself as the page, marked as the shell.
  // (The page's own player asks for the video without the download query.)
  std::vector<std::string> agents;
  for (const auto& request : world().product().requests()) {
    if (source.ends_with(request.target)) agents.push_back(request.header("User-Agent").value_or(""));
  }
  ASSERT_FALSE(agents.empty()) << "the world never saw the program fetch " << source;
  const std::string agent = page_user_agent() + " TessaranDesktopShell";
  for (const auto& sent : agents) EXPECT_EQ(sent, agent);
}

}  // namespace
}  // namespace tessaran::journeys
