/*
 * Checks the command table, the forwarding of shell events into a tab's page, and the decoding and
 * checking of webview bounds, with plain data and without starting the program. The forwarding
 * tests pass a tab list and the hooks of a recorder, which keeps each script and standard error
 * line where a real run would reach a webview. The label and URL rules are parameters of the
 * tested functions, so the small predicates here decide what counts as a tab or a product page.
 * Bounds are tested in two steps: JSON text is decoded first, then the label and numbers are
 * judged together.
 */
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/builder.h"
#include "app/managed_webview_bounds.h"
#include "app/shell_event_forwarding.h"

namespace tessaran::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;

// "main" and "desktop-overlay" are deliberately no tabs under this rule; several cases below
// depend on that.
bool is_tab(std::string_view label) {
  return label == "home" || label == "explore" || label == "projects" || label == "library" || label == "tools" ||
         label.starts_with("tab-");
}
ManagedWebviewBounds at(double x, double y, double width, double height) { return {x, y, width, height, std::nullopt}; }
// The slash at the end of the prefix closes the host name, so a longer host that merely begins the
// same way does not match.
bool is_product(std::string_view url) { return url.starts_with("https://app.tessaran.test/"); }

// The hooks capture `this`, so a Forwarder must outlive the hooks it hands out and must not be
// moved while they are in use.
struct Forwarder {
  std::vector<std::pair<std::string, std::string>> evals;
  std::vector<std::string> stderr_lines;
  std::optional<std::string> eval_error;

  ForwardHooks hooks() {
    return {is_tab, is_product,
            [this](std::string_view label, const std::string& script) -> Result<void> {
              // A set error returns before the script is recorded, so `evals` holds successful
              // evaluations only.
              if (eval_error) return fail(*eval_error);
              evals.emplace_back(label, script);
              return {};
            },
            [this](const std::string& line) { stderr_lines.push_back(line); }};
  }
};

// The order matters: "explore" is listed second but sorts first, and "main" shows a product page
// without being a tab. One test also changes the entry at index 1.
const std::vector<WebviewUrl> kTwoTabs{{"tab-9a", "https://app.tessaran.test/x"},
                                       {"explore", "https://app.tessaran.test/e"},
                                       {"main", "https://app.tessaran.test/m"}};

// Every registration of the program's table succeeds: a name given twice would leave one
// handler silently unused, and each name of config::command_table has its handler, run as
// the table says (the build fails otherwise).
TEST(CommandTable, EveryCommandIsRegisteredOnce) {
  auto table = build_command_table();
  ASSERT_TRUE(table) << table.error();
  EXPECT_TRUE((*table)->contains("open_notification_preferences"));
  EXPECT_TRUE((*table)->contains("take_pending_settings_pane"));
}

TEST(CommandTable, ARegistrationThatDiffersFromTheTableFailsTheBuild) {
  auto table = build_command_table();
  ASSERT_TRUE(table) << table.error();
  // The live table again, with one command run the other way, one missing and one extra.
  framework::CommandTable changed;
  for (const std::string& name : (*table)->names()) {
    if (name == "sync_get_activity") continue;
    auto run_on = *(*table)->run_on(name);
    // Flipping the live value makes this command differ whichever way the table runs it. The
    // message expected below names the main thread, so it also relies on the table running it as a
    // task.
    if (name == "sync_add_link")
      run_on = run_on == framework::RunOn::Task ? framework::RunOn::Main : framework::RunOn::Task;
    ASSERT_TRUE(changed.add(name, run_on, [](framework::Invoke&) {}));
  }
  ASSERT_TRUE(changed.add("not_a_command", framework::RunOn::Main, [](framework::Invoke&) {}));
  auto checked = check_registrations_against_command_table(changed);
  // The check does not stop at the first difference: one error text must carry all three.
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error(), HasSubstr("command `sync_add_link` is registered to run on the main thread"));
  EXPECT_THAT(checked.error(), HasSubstr("command `sync_get_activity` has no handler"));
  EXPECT_THAT(checked.error(), HasSubstr("command `not_a_command` is not in the table"));
}

TEST(ShellEventForwarding, OnlyTheThreeNamesPassExactly) {
  EXPECT_TRUE(is_forwarded_shell_event("desktop_sync_window_opened"));
  EXPECT_TRUE(is_forwarded_shell_event("desktop_sync_action"));
  EXPECT_TRUE(is_forwarded_shell_event("desktop_sync_folder_opened"));
  // Near misses: wrong case, a trailing space, nothing, and a bare prefix. The tab list has a
  // valid target, so an empty `evals` can only come from the name.
  for (auto name : {"Desktop_sync_action", "desktop_sync_action ", "", "desktop_sync"}) {
    Forwarder forwarder;
    forward_shell_event(name, std::nullopt, kTwoTabs, forwarder.hooks());
    EXPECT_THAT(forwarder.evals, ::testing::IsEmpty()) << name;
  }
}

TEST(ShellEventForwarding, PropertiesArgument) {
  const json five = 5;
  EXPECT_EQ(read_shell_event_properties(&five).error(), "invalid type: integer `5`, expected a map");
  const json null;
  // JSON null and an absent argument both mean "no properties"; another non-object, such as 5, is
  // an error.
  EXPECT_EQ(read_shell_event_properties(&null).value(), std::nullopt);
  EXPECT_EQ(read_shell_event_properties(nullptr).value(), std::nullopt);
  const json object{{"b", 1}};
  EXPECT_EQ(read_shell_event_properties(&object).value(), object);
}

TEST(ShellEventForwarding, EventTextIsSortedCompactAndCapped) {
  EXPECT_EQ(shell_event_json("desktop_sync_action", std::nullopt), R"({"name":"desktop_sync_action"})");
  auto properties = json::parse(R"({"b":{"z":1,"a":[true,null]},"a":"x y"})");
  EXPECT_EQ(shell_event_json("desktop_sync_action", properties),
            R"({"name":"desktop_sync_action","properties":{"a":"x y","b":{"a":[true,null],"z":1}}})");

  // {"name":"desktop_sync_action","properties":{"p":"..."}} is 52 bytes plus the padding.
  const std::size_t overhead = std::string(R"({"name":"desktop_sync_action","properties":{"p":""}})").size();
  // Each 'x' takes one byte in the JSON, so a total of 8192 needs 8192 - 52 = 8140 of them. The
  // total must not be below the overhead, or the unsigned subtraction wraps.
  auto padded = [&](std::size_t total) { return json{{"p", std::string(total - overhead, 'x')}}; };
  // The limit is inclusive, and one byte more gives no text at all instead of a shortened one.
  EXPECT_EQ(shell_event_json("desktop_sync_action", padded(8192))->size(), 8192u);
  EXPECT_EQ(shell_event_json("desktop_sync_action", padded(8193)), std::nullopt);
  // The byte 0xff is never valid UTF-8, so it cannot be written as JSON; the result is empty, not
  // an exception.
  EXPECT_EQ(shell_event_json("desktop_sync_action", json{{"p", "\xff"}}), std::nullopt);
}

TEST(ShellEventForwarding, GoesToTheFirstProductTabShowingAProductPage) {
  Forwarder forwarder;
  forward_shell_event("desktop_sync_action", std::nullopt, kTwoTabs, forwarder.hooks());
  ASSERT_EQ(forwarder.evals.size(), 1u);
  EXPECT_EQ(forwarder.evals[0].first, "explore");
  EXPECT_THAT(forwarder.evals[0].second, HasSubstr(R"(const event = {"name":"desktop_sync_action"};)"));
  EXPECT_THAT(forwarder.evals[0].second, HasSubstr("window.__tessaranDesktopBraze"));

  // explore elsewhere, or its URL unreadable: the other tab.
  for (std::optional<std::string> url :
       {std::optional<std::string>{"https://evil.test/"}, std::optional<std::string>{}}) {
    // A copy is changed because the shared list is const; index 1 is "explore".
    auto tabs = kTwoTabs;
    tabs[1].url = url;
    EXPECT_EQ(choose_forward_target(tabs, is_tab, is_product), "tab-9a");
  }
  // Byte order: the shorter of a prefix pair first.
  EXPECT_EQ(choose_forward_target({{"tab-ab", "https://app.tessaran.test/"}, {"tab-a", "https://app.tessaran.test/"}},
                                  is_tab, is_product),
            "tab-a");
  // A product page in a webview that is not a tab is no target.
  EXPECT_EQ(choose_forward_target({{"main", "https://app.tessaran.test/"}}, is_tab, is_product), std::nullopt);
}

TEST(ShellEventForwarding, FailedEvaluationWritesOneStandardErrorLine) {
  Forwarder forwarder;
  forwarder.eval_error = "webview gone";
  forward_shell_event("desktop_sync_folder_opened", std::nullopt, kTwoTabs, forwarder.hooks());
  EXPECT_THAT(forwarder.stderr_lines,
              ElementsAre("Could not mirror the shell event desktop_sync_folder_opened to Braze: webview gone"));
  Forwarder none;
  // Having no target is not a failure, so nothing is written to standard error either.
  forward_shell_event("desktop_sync_action", std::nullopt, {}, none.hooks());
  EXPECT_TRUE(none.evals.empty() && none.stderr_lines.empty());
}

// As the command reads its `bounds` member: from the arguments' text.
Result<ManagedWebviewBounds> read_bounds(std::string_view text) {
  auto reader = strict_json::Reader::from_text(text);
  return read_managed_webview_bounds(reader);
}

TEST(ManagedWebviewBounds, DecodesTheObject) {
  auto bounds = read_bounds(R"({"x":6,"y":52.5,"width":800,"height":600})");
  ASSERT_TRUE(bounds) << bounds.error();
  EXPECT_EQ(bounds->y, 52.5);
  EXPECT_EQ(bounds->device_pixel_ratio, std::nullopt);
  auto with_ratio = read_bounds(R"({"x":6,"y":5,"width":8,"height":6,"devicePixelRatio":2})");
  EXPECT_EQ(with_ratio->device_pixel_ratio, 2.0);
  // Column 23 is the closing brace, the point where the reader knows the field is missing.
  EXPECT_EQ(read_bounds(R"({"x":6,"y":5,"width":8})").error(), "missing field `height` at line 1 column 23");
  EXPECT_THAT(read_bounds(R"({"x":"6","y":5,"width":8,"height":6})").error(), HasSubstr("invalid type: string \"6\""));
  // Four or five numbers in the table's order.
  auto four = read_bounds("[6, 5, 8, 6]");
  ASSERT_TRUE(four) << four.error();
  EXPECT_EQ(four->height, 6);
  EXPECT_EQ(four->device_pixel_ratio, std::nullopt);
  EXPECT_EQ(read_bounds("[6, 5, 8, 6, 2]")->device_pixel_ratio, 2.0);
  // Only the fifth number is optional, although the message speaks of 5 elements. Column 9 is the
  // closing bracket.
  EXPECT_EQ(read_bounds("[6, 5, 8]").error(),
            "invalid length 3, expected struct ManagedWebviewBounds with 5 elements at line 1 column 9");
}

TEST(ManagedWebviewBounds, LabelBeforeBoundsAndTheShownTabRule) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Both label and bounds are bad here, so the label's message proves that it is checked first.
  EXPECT_EQ(check_managed_webview_request("main", at(nan, 0, 0, 0), is_tab).error(),
            "The managed webview identifier is invalid");
  // The label and size are good, so the NaN in x alone causes the refusal.
  EXPECT_EQ(check_managed_webview_request("explore", at(nan, 0, 10, 10), is_tab).error(),
            "The managed webview bounds are invalid");
  struct Case {
    std::string label;
    ManagedWebviewBounds bounds;
    bool shown;
  };
  // Pairs around each limit: x = 9999.5 counts as shown and 10000 does not; a width of 1 is too
  // small and 2 is enough. The overlay has ordinary bounds but is not a tab.
  const std::vector<Case> cases = {
      {"desktop-overlay", at(0, 0, 800, 600), false},
      {"explore", at(9999.5, 0, 800, 600), true},
      {"explore", at(10000, 0, 800, 600), false},
      {"tab-1", at(0, 0, 1, 600), false},
      {"tab-1", at(0, 0, 2, 2), true},
  };
  for (const auto& c : cases) {
    auto decision = check_managed_webview_request(c.label, c.bounds, is_tab);
    // Every case is an accepted request; not being recorded as the shown tab is a decision, not an
    // error.
    ASSERT_TRUE(decision) << c.label;
    EXPECT_EQ(decision->record_as_shown_tab, c.shown) << c.label << " x=" << c.bounds.x;
  }
}

}  // namespace
}  // namespace tessaran::app
