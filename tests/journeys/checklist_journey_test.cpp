// The getting-started checklist floats above the product: a tab opened while it shows opens
// beneath it, so the checklist is still seen where it was and still answers a click. The
// tab's webview is one the program made after the checklist's, which lies above it until the
// checklist is raised again.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "world_journey.h"

namespace tessaran::journeys {
namespace {

using namespace std::chrono_literals;

// Two pictures of one place show the same thing (a few pixels may differ, as text is drawn).
bool same_picture(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height || a.rgb.empty()) return false;
  std::size_t alike = 0;
  for (std::size_t i = 0; i + 2 < a.rgb.size(); i += 3) {
    bool near = true;
    for (std::size_t c = 0; c < 3; ++c) near = near && std::abs(int(a.rgb[i + c]) - int(b.rgb[i + c])) <= 16;
    if (near) ++alike;
  }
  return alike * 3 >= a.rgb.size() * 95 / 100;
}

class Checklist : public WorldJourney {};

TEST_F(Checklist, ATabOpenedWhileItShowsOpensBeneathIt) {
  if (!start_world()) return;
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));  // the checklist is folded into its pill
  auto window = focus_main_window(program);
  ASSERT_TRUE(window);
  const auto area = screen().geometry(*window);
  ASSERT_TRUE(area);
  // What the window shows of a page; a hidden tab's page lies left of the window.
  const auto inside = [&](const Element& e) { return e.box.x >= area->x; };
  const auto shown = [&](const std::string& role, const std::string& name) {
    return program.wait_for([&](const Element& e) { return e.role == role && e.name == name && inside(e); }, 30s);
  };
  auto pill = program.wait_for("push button", "Show checklist", 30s);
  ASSERT_TRUE(pill) << "the folded checklist shows no pill";
  press(*pill);
  auto hide = program.wait_for("push button", "Hide for now", 10s);
  ASSERT_TRUE(hide) << "the pill did not open the checklist";

  // The checklist is clicked where it holds no button: it takes the keys, and nothing else
  // changes. (With the keys, the shell page would read the set-up state again and place the
  // checklist anew; here only a webview being shown may bring it back on top.)
  auto title = shown("heading", "Make yourself at home");
  ASSERT_TRUE(title);
  press(*title);

  // A first new tab; once it has loaded, the program makes the webview of the next one,
  // after the checklist's. Its page shows a job under way, which the next tab's does not.
  ASSERT_TRUE(screen().key("ctrl+t"));
  ASSERT_TRUE(shown("heading", "create")) << "Ctrl+T opened no tab";
  auto generate = shown("push button", "Generate image");
  ASSERT_TRUE(generate);
  press(*generate);
  const auto generating = [&](const Element& e) { return e.text.find("Generating") != std::string::npos && inside(e); };
  ASSERT_TRUE(program.wait_for(generating, 30s)) << "the job did not start";
  press(*title);
  hide = shown("push button", "Hide for now");
  ASSERT_TRUE(hide);
  Image seen;
  ASSERT_TRUE(poll_until(
      [&] {
        Image now = screen().capture(hide->box);
        const bool settled = same_picture(now, seen);
        seen = std::move(now);
        if (!settled) std::this_thread::sleep_for(300ms);
        return settled;
      },
      10s))
      << "the checklist never stopped changing";
  snap("checklist");

  ASSERT_TRUE(screen().key("ctrl+t"));
  std::optional<Element> heading;
  ASSERT_TRUE(poll_until(
      [&] {
        const auto elements = program.elements();
        heading.reset();
        for (const Element& e : elements) {
          if (generating(e)) return false;  // the first tab still shows
          if (e.role == "heading" && e.name == "create" && inside(e)) heading = e;
        }
        return heading.has_value();
      },
      30s))
      << "the second tab never showed";
  ASSERT_TRUE(drawn(*heading));
  EXPECT_TRUE(poll_until([&] { return same_picture(screen().capture(hide->box), seen); }, 10s))
      << "the new tab covers the checklist";
  snap("new-tab-under-the-checklist");

  // A click on the checklist reaches it, not the page beneath.
  press(*hide);
  EXPECT_TRUE(program.wait_for("push button", "Show checklist", 10s)) << "the click did not fold the checklist";
  snap("checklist-folded");
}

}  // namespace
}  // namespace tessaran::journeys
