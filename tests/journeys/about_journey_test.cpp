// Help, About: "What’s new" shows the release notes the world's update endpoint
// publishes, and About names the WebKitGTK and GTK the program runs on by their versions. Help, Send Feedback…: a
// message with its log report reaches the world's envelope endpoint.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "world_journey.h"

namespace tessaran::journeys {
namespace {

using namespace std::chrono_literals;

// Shared steps for the tests that begin in the Help menu. The helper uses ASSERT macros, which
// return only from the function they stand in and require it to return void. A caller must
// therefore wrap it in ASSERT_NO_FATAL_FAILURE, or the test would go on after a menu that did not
// open.
class Help : public WorldJourney {
 protected:
  // Menu, Help, then the entry named `entry`.
  void open_help_entry(Program& program, const std::string& entry) {
    auto menu = program.wait_for("push button", "Menu", 30s);
    ASSERT_TRUE(menu) << "no Menu button in the top bar";
    press(*menu);
    auto help = program.wait_for_menu_entry("Help", 10s);
    ASSERT_TRUE(help) << "the menu did not open";
    press(*help);
    auto item = program.wait_for_menu_entry(entry, 10s);
    ASSERT_TRUE(item) << "Help has no " << entry;
    press(*item);
  }
};

TEST_F(Help, AboutShowsTheReleaseNotesOfTheUpdateEndpoint) {
  // Set before start_world, so that the update is on offer when the program starts. The prompt
  // awaited below depends on it.
  world_offers_update = true;
  if (!start_world()) return;
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));
  // The offered update's prompt comes first and covers the top bar: put it off.
  auto later = program.wait_for("push button", "Next start", 60s);
  ASSERT_TRUE(later) << "the offered update showed no prompt:\n" << describe(program.elements());
  press(*later);
  ASSERT_NO_FATAL_FAILURE(open_help_entry(program, "About"));

  auto whats_new = program.wait_for("push button", "What’s new", 30s);
  ASSERT_TRUE(whats_new) << "About shows no What’s new";
  press(*whats_new);
  // The word "in" matters: the button just pressed is called "What’s new" and would satisfy a
  // shorter search.
  auto title =
      program.wait_for([](const Element& e) { return e.name.find("What’s new in") != std::string::npos; }, 30s);
  // Comes before the assertion so that it also runs when the title was not found.
  snap("whats-new");
  ASSERT_TRUE(title) << "the release notes did not show:\n" << describe(program.elements());
  const auto shown = program.elements();
  // The title alone does not prove that the notes were loaded, so the failure text is looked for
  // too, in both the text and the name of each element.
  EXPECT_TRUE(std::none_of(shown.begin(), shown.end(), [](const Element& e) {
    return e.text.find("Couldn’t load release notes.") != std::string::npos ||
           e.name.find("Couldn’t load release notes.") != std::string::npos;
  }));
}

TEST_F(Help, AboutNamesTheWebKitGTKAndGTKVersions) {
  if (!start_world()) return;
  // The versions of the libraries installed, which the program loads.
  auto version_of = [&](const std::string& module) {
    auto out = desktop().run({"/usr/bin/pkg-config", "--modversion", module});
    while (!out.out.empty() && std::isspace(static_cast<unsigned char>(out.out.back()))) out.out.pop_back();
    // A failed pkg-config call gives an empty version, which the size checks below turn into a
    // clear message.
    return out.status == 0 ? out.out : std::string();
  };
  const std::string webkit = "WebKitGTK " + version_of("webkit2gtk-4.1");
  const std::string gtk = "GTK " + version_of("gtk+-3.0");
  // "WebKitGTK " has 10 characters and "GTK " has 4, so a longer string means that a version
  // follows. Without this, a bare prefix could match About with no version shown.
  ASSERT_GT(webkit.size(), 10u) << "pkg-config knows no webkit2gtk-4.1";
  ASSERT_GT(gtk.size(), 4u) << "pkg-config knows no gtk+-3.0";
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));
  ASSERT_NO_FATAL_FAILURE(open_help_entry(program, "About"));
  auto line = program.wait_for(
      [&](const Element& e) {
        // An element may carry its words as text or as its name; the name is used only when the
        // text is empty. Both versions must stand in the same element.
        const std::string& shown = e.text.empty() ? e.name : e.text;
        return shown.find(webkit) != std::string::npos && shown.find(gtk) != std::string::npos;
      },
      30s);
  snap("about-versions");
  EXPECT_TRUE(line) << "About does not name " << webkit << " and " << gtk << ":\n" << describe(program.elements());
  const auto shown = program.elements();
  EXPECT_TRUE(std::none_of(shown.begin(), shown.end(),
                           [](const Element& e) {
                             return e.text.find("605.1.15") != std::string::npos ||
                                    e.name.find("605.1.15") != std::string::npos;
                           }))
      << "About still shows the user agent's WebKit number:\n"
      << describe(shown);
}

TEST_F(Help, FeedbackWithItsLogReportReachesTheEnvelopeEndpoint) {
  if (!start_world()) return;
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));
  ASSERT_NO_FATAL_FAILURE(open_help_entry(program, "Send Feedback"));

  auto field = program.wait_for([](const Element& e) { return e.name == "Your feedback"; }, 30s);
  ASSERT_TRUE(field) << "the feedback window shows no field";
  press(*field);
  // Keys typed before the click has moved the focus are lost (one run sent "he export…").
  ASSERT_TRUE(
      program.wait_for([](const Element& e) { return e.name == "Your feedback" && e.has_state("focused"); }, 30s))
      << "the feedback field never took the focus";
  // The same string is typed and later searched for in the payloads, which ties the received
  // envelope to this feedback.
  const std::string message = "The export button froze";
  ASSERT_TRUE(screen().type(message));
  auto send = program.wait_for("push button", "Send feedback", 10s);
  ASSERT_TRUE(send);
  press(*send);
  // Only an expectation, so the envelopes are still examined when the confirmation does not
  // appear.
  EXPECT_TRUE(program.wait_for(
      [](const Element& e) {
        return e.name.find("Sent. Thanks") != std::string::npos || e.text.find("Sent. Thanks") != std::string::npos;
      },
      60s))
      << "the feedback window never said it was sent:\n"
      << describe(program.elements());
  snap("feedback-sent");

  // The flags live outside the polled function and keep their value between rounds. They are set
  // independently, so the message and the attachment may be found in different items, and the two
  // expectations below tell which one is missing.
  bool arrived = false;
  bool with_log = false;
  poll_until(
      [&] {
        for (const auto& report : world().envelopes()) {
          for (const auto& item : report.items) {
            if (item.payload.find(message) != std::string::npos) arrived = true;
            // An item whose header has no type yields the empty default and does not count as an
            // attachment.
            if (item.header.value("type", "") == "attachment") with_log = true;
          }
        }
        return arrived && with_log;
      },
      30s);
  EXPECT_TRUE(arrived) << "no envelope with the message reached the world";
  EXPECT_TRUE(with_log) << "the envelope carried no log report";
}

}  // namespace
}  // namespace tessaran::journeys
