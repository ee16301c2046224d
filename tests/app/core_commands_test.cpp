// The commands the dispatcher runs itself, called by the shell page through the real
// bridge and command table: shell-event forwarding, managed bounds, diagnostics.

#include <gmock/gmock.h>
#include <algorithm>

#include <gtest/gtest.h>

#include "app/app_commands.h"
#include "app/managed_states.h"
#include "program_fixture.h"

namespace tessaran::app {
namespace {

using ::testing::HasSubstr;
using testing_support::HeadlessPlatform;
using testing_support::Op;
using testing_support::Program;
using json = nlohmann::json;

// ASSERT_TRUE returns from this helper only: the failure is recorded with the label, but the
// calling test goes on.
void open_tab(framework::App& app, const std::string& label, const std::string& url) {
  platform::ChildWebviewSpec spec;
  spec.webview.label = label;
  spec.webview.url = url;
  spec.bounds = {0, 0, 100, 100};
  ASSERT_TRUE(app.add_child_webview("main", spec)) << label;
}

// Counts over all scripts the webview has been given so far, so a test can show that a refused
// event added nothing: the number simply stays the same.
std::size_t braze_scripts(HeadlessPlatform& desktop, const std::string& label) {
  std::size_t n = 0;
  for (const auto& script : desktop.evaluated_scripts(label))
    if (script.find("__tessaranDesktopBraze") != std::string::npos) ++n;
  return n;
}

// The page's own pushes (the Sync state) may come after an event's script: it is found by its mark.
std::string last_braze_script(HeadlessPlatform& desktop, const std::string& label) {
  // Kept in a local because both reverse iterators must belong to the same vector; two calls could
  // give two separate lists.
  const auto scripts = desktop.evaluated_scripts(label);
  auto found = std::find_if(scripts.rbegin(), scripts.rend(), [](const std::string& script) {
    return script.find("__tessaranDesktopBraze") != std::string::npos;
  });
  // With no match the empty text makes a HasSubstr check fail plainly, where reading through
  // rend() would be undefined.
  return found == scripts.rend() ? std::string() : *found;
}

// A lock that cannot be had and a record with no tab both read as nullopt, so a nullopt here does
// not tell the two apart.
std::optional<std::string> shown_tab(framework::App& app) {
  auto visible = app.state<notifications::JobNotificationState>().visible_tab.lock();
  return visible ? **visible : std::nullopt;
}

TEST(CoreCommands, ShellEventsGoToTheFirstProductTabShowingAProductPage) {
  Program program;
  // The checks run inside the callback, and a failed ASSERT leaves it early. The flag is set on
  // its last lines, so the check after run_app also catches a callback that never ran or stopped
  // halfway.
  bool checked = false;
  run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
    auto forward = [&](json payload) { return desktop.call("main", "forward_shell_event_to_braze", payload); };
    // No product tab: null, nothing evaluated.
    auto none = forward({{"name", "desktop_sync_action"}});
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.json_text, "null");

    // tab-9a is opened before explore, yet explore gets the event, so the order of opening does
    // not decide. preferences-like shows a product page too, but once explore is away the event
    // goes to tab-9a.
    open_tab(app, "tab-9a", "https://www.tessaran.com/app/t");
    open_tab(app, "explore", "https://www.tessaran.com/app/e");
    open_tab(app, "preferences-like", "https://www.tessaran.com/app/p");

    auto sent = forward({{"name", "desktop_sync_action"}, {"properties", {{"b", 1}, {"a", {{"d", 1}, {"c", 2}}}}}});
    EXPECT_TRUE(sent.ok);
    EXPECT_EQ(sent.json_text, "null");
    ASSERT_EQ(braze_scripts(desktop, "explore"), 1u);
    // The keys come out sorted at both levels, a before b and c before d, although the call names
    // them the other way round: nlohmann's default object is an ordered map.
    EXPECT_THAT(last_braze_script(desktop, "explore"),
                HasSubstr(R"(const event = {"name":"desktop_sync_action","properties":{"a":{"c":2,"d":1},"b":1}};)"));
    EXPECT_EQ(braze_scripts(desktop, "tab-9a"), 0u);

    // Unknown names and a wrong kind of properties.
    EXPECT_EQ(forward({{"name", "Desktop_sync_action"}}).json_text, "null");
    // An unknown name is answered with a quiet null, but properties of the wrong type are an error
    // that names both the argument and the command.
    auto bad = forward({{"name", "desktop_sync_action"}, {"properties", 5}});
    EXPECT_FALSE(bad.ok);
    EXPECT_THAT(bad.json_text, HasSubstr("properties"));
    EXPECT_THAT(bad.json_text, HasSubstr("forward_shell_event_to_braze"));
    // Still the one script from before, so neither of the two calls above reached the page.
    EXPECT_EQ(braze_scripts(desktop, "explore"), 1u);

    // While explore shows another host, the other tab gets the event.
    ASSERT_TRUE(desktop.navigate_page("explore", "https://evil.test/"));
    // A null for properties is accepted and treated as absent: the script checked below carries
    // the name alone.
    EXPECT_TRUE(forward({{"name", "desktop_sync_folder_opened"}, {"properties", nullptr}}).ok);
    ASSERT_EQ(braze_scripts(desktop, "tab-9a"), 1u);
    EXPECT_THAT(last_braze_script(desktop, "tab-9a"), HasSubstr(R"({"name":"desktop_sync_folder_opened"};)"));
    EXPECT_EQ(braze_scripts(desktop, "explore"), 1u);

    // The cap: an event of 8192 bytes goes out, one of 8193 does not.
    const std::string base = R"({"name":"desktop_sync_action","properties":{"p":""}})";
    // base is the event with an empty p and takes 52 bytes, so 8140 letters fill it up to exactly
    // 8192. Changing the event's name or key here needs the same change in the calls below.
    const std::string fits(8192 - base.size(), 'x');
    EXPECT_TRUE(forward({{"name", "desktop_sync_action"}, {"properties", {{"p", fits}}}}).ok);
    EXPECT_EQ(braze_scripts(desktop, "tab-9a"), 2u);
    // One letter more makes 8193 bytes. The call still answers ok, so only the unchanged count
    // shows that the event was dropped.
    EXPECT_TRUE(forward({{"name", "desktop_sync_action"}, {"properties", {{"p", fits + "x"}}}}).ok);
    EXPECT_EQ(braze_scripts(desktop, "tab-9a"), 2u);
    checked = true;
    app.exit(0);
  }));
  EXPECT_TRUE(checked);
}

TEST(CoreCommands, ManagedBoundsPlaceTheWebviewAndRecordTheShownTab) {
  Program program;
  bool checked = false;
  run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
    auto place = [&](const std::string& label, json bounds) {
      return desktop.call("main", "set_managed_webview_bounds", {{"label", label}, {"bounds", bounds}});
    };
    // Shared by the calls that should pass the bounds check; x stays just under 10000, where a
    // webview counts as parked.
    const json on_screen = {{"x", 9999.5}, {"y", 40}, {"width", 300}, {"height", 200}};

    // The bounds are odd as well, with a negative x and no size, but the answer speaks of the
    // label alone.
    auto wrong_label = place("main", {{"x", -1}, {"y", 0}, {"width", 0}, {"height", 0}});
    EXPECT_EQ(wrong_label.json_text, R"("The managed webview identifier is invalid")");
    EXPECT_EQ(place("explore", {{"x", 100000.5}, {"y", 0}, {"width", 10}, {"height", 10}}).json_text,
              R"("The managed webview bounds are invalid")");
    // The height is missing. Only the refusal is checked here, not its wording.
    EXPECT_EQ(place("explore", {{"x", 0}, {"y", 0}, {"width", 10}}).ok, false);

    // A tab that is not open is not recorded as the one on screen.
    EXPECT_EQ(place("tab-gone", on_screen).json_text, R"("The managed webview is not available")");
    EXPECT_EQ(shown_tab(app), std::nullopt);

    open_tab(app, "tab-1", "https://www.tessaran.com/app");
    // Left edge beyond the window: placed as given, and on screen by the tab rule.
    EXPECT_TRUE(place("tab-1", on_screen).ok);
    EXPECT_EQ(shown_tab(app), "tab-1");
    auto bounds = desktop.webview("tab-1")->bounds;
    EXPECT_EQ(bounds.x, 9999.5);
    EXPECT_EQ(bounds.width, 300);

    // Parked at x = 10000, or one pixel wide: placed, but the record stays.
    open_tab(app, "tab-2", "https://www.tessaran.com/app");
    EXPECT_TRUE(place("tab-2", {{"x", 10000}, {"y", 0}, {"width", 300}, {"height", 200}}).ok);
    EXPECT_TRUE(place("tab-2", {{"x", 10}, {"y", 0}, {"width", 1}, {"height", 200}}).ok);
    // Two calls for tab-2 succeeded since tab-1 was shown, and neither took over the record.
    EXPECT_EQ(shown_tab(app), "tab-1");

    // The page's device pixel ratio over the window's scale, clamped into the window.
    desktop.set_window_scale("main", 1.0);
    // A page ratio of 2 over a window scale of 1 doubles the numbers: x 500 becomes 1000, y 10
    // becomes 20 and height 100 becomes 200. Width 400 would become 800, but only 1180 - 1000 =
    // 180 is left in the window.
    EXPECT_TRUE(place("tab-2", {{"x", 500}, {"y", 10}, {"width", 400}, {"height", 100}, {"devicePixelRatio", 2}}).ok);
    EXPECT_EQ(shown_tab(app), "tab-2");
    bounds = desktop.webview("tab-2")->bounds;
    EXPECT_EQ(bounds.x, 1000);
    EXPECT_EQ(bounds.y, 20);
    EXPECT_EQ(bounds.width, 180);  // the main window is 1180 wide
    EXPECT_EQ(bounds.height, 200);

    // The overlay never touches the record.
    platform::ChildWebviewSpec overlay;
    overlay.webview.label = "desktop-overlay";
    overlay.webview.url = "tessaran-shell://localhost/overlay.html";
    ASSERT_TRUE(app.add_child_webview("main", overlay));
    EXPECT_TRUE(place("desktop-overlay", {{"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}}).ok);
    EXPECT_EQ(shown_tab(app), "tab-2");

    // Makes the platform call itself fail, after label and bounds have passed. Only the command's
    // own prefix is compared, and the failure is cleared so that it cannot reach later calls.
    desktop.fail_operation(Op::WebviewSetBounds, "engine gone");
    EXPECT_THAT(place("tab-1", on_screen).json_text, HasSubstr("Could not set managed webview bounds: "));
    desktop.clear_failures();

    // Asked twice to show that the refusal is the same on a repeated call.
    for (int i = 0; i < 2; ++i) {
      auto diagnostics = desktop.call("main", "get_webview_diagnostics");
      EXPECT_FALSE(diagnostics.ok);
      EXPECT_EQ(diagnostics.json_text, R"("Webview diagnostics are not available in this build")");
    }
    checked = true;
    app.exit(0);
  }));
  EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace tessaran::app

namespace tessaran::app {
namespace {

// Pages send text; a listed key given twice must not quietly become its last value.
TEST(CoreCommands, AListedKeyGivenTwiceIsRefused) {
  Program program;
  bool checked = false;
  run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
    // Takes raw text because a json value cannot hold a key twice: building the arguments with
    // nlohmann would drop the duplicate before the command saw it.
    auto send = [&](const std::string& command, const std::string& text) {
      // The answer arrives later, so the helper waits until it is ready before it calls get().
      auto pending = desktop.invoke_raw("main", command, text);
      EXPECT_TRUE(desktop.wait_until([&] { return pending->ready(); })) << command;
      return pending->get();
    };
    // The fields both create_tab_webview cases share, without braces or outer commas; each case
    // splices them into its own object.
    const std::string tab = R"("url":"https://www.tessaran.com/app","nativeUserAgent":"Mozilla/5.0",)"
                            R"("x":0,"y":0,"width":300,"height":200)";
    // The error names the argument as a whole, so a duplicate inside currentWork is still reported
    // under options. The last case must get past the parsing: no tab-1 is open in this test, so it
    // ends with the message for a missing webview, which shows that the repeated note was ignored.
    const struct {
      const char* command;
      std::string text;
      std::string error;
    } cases[] = {
        {"create_tab_webview", R"({"options":{"label":"tab-a","label":"tab-b",)" + tab + "}}",
         "invalid args `options` for command `create_tab_webview`: duplicate field `label`"},
        {"create_tab_webview",
         R"({"options":{"label":"tab-a",)" + tab +
             R"(,"currentWork":{"projectReference":"p1","projectReference":"p2"}}})",
         "invalid args `options` for command `create_tab_webview`: duplicate field `projectReference`"},
        {"set_managed_webview_bounds", R"({"label":"tab-1","bounds":{"x":0,"y":0,"width":9,"height":9,"height":8}})",
         "invalid args `bounds` for command `set_managed_webview_bounds`: duplicate field `height`"},
        {"create_desktop_overlay", R"({"bounds":{"x":0,"x":100000,"y":0,"width":300,"height":200}})",
         "invalid args `bounds` for command `create_desktop_overlay`: duplicate field `x`"},
        // Keys the record does not list stay ignored, twice or not.
        {"set_managed_webview_bounds",
         R"({"label":"tab-1","bounds":{"x":0,"y":0,"width":9,"height":9,"note":1,"note":2}})",
         "The managed webview is not available"},
    };
    for (const auto& c : cases) {
      auto answer = send(c.command, c.text);
      EXPECT_FALSE(answer.ok) << c.text;
      EXPECT_EQ(answer.json_text, json(c.error).dump()) << c.text;
    }
    // Neither the first nor the last of the two labels was used, and the overlay was not made
    // either: the refusal comes before anything is created.
    EXPECT_FALSE(desktop.has_webview("tab-a"));
    EXPECT_FALSE(desktop.has_webview("tab-b"));
    EXPECT_FALSE(desktop.has_webview("desktop-overlay"));
    checked = true;
    app.exit(0);
  }));
  EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace tessaran::app
