// Deep links, notification actions and second starts: the request they make of the
// program, and what the running program does with them on the headless desktop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/deep_links.h"
#include "app/managed_states.h"
#include "app/second_start.h"
#include "program_fixture.h"

namespace tessaran::app {
namespace {

using ::testing::HasSubstr;
using testing_support::HeadlessPlatform;
using testing_support::Program;
using Kind = DeepLinkAction::Kind;

DeepLinkAction action_of(std::string_view text) {
  auto url = Url::parse(text);
  EXPECT_TRUE(url) << text;
  return url ? deep_link_action(*url) : DeepLinkAction{};
}

JobResultOpenRequest request(std::string tab, std::optional<std::string> url = std::nullopt) {
  return {std::move(tab), std::move(url)};
}

TEST(DeepLinkAction, OpenJobResultAndEverythingElse) {
  struct Case {
    const char* url;
    DeepLinkAction expected;
  };
  auto job = [](JobResultOpenRequest r) { return DeepLinkAction{Kind::JobResult, std::move(r)}; };
  const Case cases[] = {
      {"tessaran://open", {Kind::Open, std::nullopt}},
      {"TESSARAN://open", {Kind::Open, std::nullopt}},
      // The host of a non-special scheme is kept as written.
      {"tessaran://OPEN", {}},
      {"tessaran://job-result?tabId=tab-1&url=https%3A%2F%2Fwww.tessaran.com%2Fapp%2Fr%2F9",
       job(request("tab-1", "https://www.tessaran.com/app/r/9"))},
      // Not a product URL: the request goes on without it.
      {"tessaran://job-result?tabId=tab-1&url=https%3A%2F%2Fevil.test%2F", job(request("tab-1"))},
      {"tessaran://job-result?tabId=tab-1&url=javascript%3Aalert(1)", job(request("tab-1"))},
      // The product's origin exactly: no user information, no other port.
      {"tessaran://job-result?tabId=tab-1&url=https%3A%2F%2Fu%3Ap%40www.tessaran.com%2Fapp", job(request("tab-1"))},
      {"tessaran://job-result?tabId=tab-1&url=https%3A%2F%2Fwww.tessaran.com%3A8443%2Fapp", job(request("tab-1"))},
      {"tessaran://job-result?tabId=&tabId=explore&url=&url=https://www.tessaran.com/x",
       job(request("explore", "https://www.tessaran.com/x"))},
      {"tessaran://job-result?tabId=a+b%20c", job(request("a b c"))},
      {"tessaran://job-result?url=https://www.tessaran.com/x", {}},
      {"tessaran://job-result?tabId=", {}},
      {"tessaran://reload-widgets?tabId=home", {}},
      {"https://open/", {}},
      {"other://job-result?tabId=home", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(action_of(c.url), c.expected) << c.url;
}

TEST(NotificationActionRequest, ExtraOrPayloadTabKeysAndTheSameUrlFilter) {
  using json = nlohmann::ordered_json;
  struct Case {
    const char* payload;
    std::optional<JobResultOpenRequest> expected;
  };
  const Case cases[] = {
      {R"({"extra":{"tab_id":"tab-7","url":"https://www.tessaran.com/app/j"}})",
       request("tab-7", "https://www.tessaran.com/app/j")},
      {R"({"tabId":"home","tab_id":"explore"})", request("home")},
      // Any page allowed to notify can fill these: a foreign URL is dropped.
      {R"({"extra":{"tabId":"home","url":"https://evil.test/"}})", request("home")},
      {R"({"extra":{"tabId":"home","url":""}})", request("home")},
      {R"({"extra":{"tabId":"home","url":5}})", request("home")},
      {R"({"extra":{"tabId":""}})", std::nullopt},
      {R"({"extra":{"tabId":5}})", std::nullopt},
      {R"({"extra":"home"})", std::nullopt},
      {R"("tab-1")", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(notification_action_request(json::parse(c.payload)), c.expected) << c.payload;
}

TEST(SecondStart, ArgumentsAreDescribedQuoted) {
  EXPECT_EQ(describe_arguments({}), "[]");
  EXPECT_EQ(describe_arguments({"/usr/bin/tessaran-desktop", R"(a "b"\c)", "x|y"}),
            R"(["/usr/bin/tessaran-desktop", "a \"b\"\\c", "x|y"])");
}

void listen(HeadlessPlatform& desktop, const char* event) {
  ASSERT_TRUE(desktop.call("main", "plugin:event|listen", {{"event", event}}).ok);
}

void hide_main(framework::App& app) {
  ASSERT_TRUE(app.get_window("main")->hide());
  ASSERT_TRUE(app.get_window("main")->minimize());
}

void show_badge(framework::App& app) {
  app.state<notifications::JobNotificationState>().unread_count = 3;
  ASSERT_TRUE(app.platform().shell().set_badge_count(3));
}

TEST(SecondStart, ShowsTheWindowTellsTheShellAndForwardsOneDeepLink) {
  Program program;
  bool checked = false;
  int code = run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
    listen(desktop, "tessaran://desktop-action");
    listen(desktop, "deep-link://new-url");

    // No arguments: shown, told, nothing forwarded.
    hide_main(app);
    desktop.second_instance({"/usr/bin/tessaran-desktop"}, "/home/u");
    EXPECT_TRUE(desktop.window("main")->visible);
    EXPECT_FALSE(desktop.window("main")->minimized);
    EXPECT_TRUE(desktop.window("main")->focused);
    auto actions = desktop.delivered_events("main", "tessaran://desktop-action");
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0]["payload"], "main-window-opened-single-instance");
    EXPECT_TRUE(desktop.delivered_events("main", "deep-link://new-url").empty());

    // Two links, a web address, an option: never forwarded.
    desktop.second_instance({"p", "tessaran://open", "tessaran://open"}, "/");
    desktop.second_instance({"p", "https://www.tessaran.com/"}, "/");
    desktop.second_instance({"p", "--hidden"}, "/");
    EXPECT_TRUE(desktop.delivered_events("main", "deep-link://new-url").empty());
    EXPECT_EQ(desktop.delivered_events("main", "tessaran://desktop-action").size(), 4u);

    // A lone job-result link: forwarded, becomes the current link, and handled.
    show_badge(app);
    hide_main(app);
    const std::string link = "tessaran://job-result?tabId=tab-1&url=https://www.tessaran.com/r";
    desktop.second_instance({"p", link}, "/");
    auto forwarded = desktop.delivered_events("main", "deep-link://new-url");
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0]["payload"], nlohmann::json::array({link}));
    EXPECT_EQ(desktop.call("main", "plugin:deep-link|get_current").json_text, nlohmann::json::array({link}).dump());
    EXPECT_TRUE(desktop.window("main")->visible);
    EXPECT_EQ(desktop.badge(), std::nullopt);
    checked = true;
    app.exit(0);
  }));
  EXPECT_TRUE(checked);
  EXPECT_EQ(code, 0);
  const std::string log = program.log_text();
  EXPECT_THAT(log, HasSubstr(R"(single_instance: relaunched with args=["/usr/bin/tessaran-desktop"])"));
  EXPECT_THAT(log, HasSubstr(R"(single_instance: relaunched with args=["p", "--hidden"])"));
}

// The listeners live in the application's own event bus: they must not keep it alive
// when a run ends without its exit event.
TEST(DeepLinks, TheListenersLeaveTheApplicationToItsOwner) {
  HeadlessPlatform desktop;
  std::optional<framework::WeakApp> weak;
  {
    framework::AppBuilder builder;
    builder.identifier("com.example.links");
    auto built = std::move(builder).build(desktop);
    ASSERT_TRUE(built) << built.error().text;
    register_deep_link_listener(*built);
    register_notification_action_listener(*built);
    weak.emplace(*built);
  }
  EXPECT_TRUE(weak->expired());
}

TEST(DeepLinks, StartLinksLaterEventsAndNotificationClicks) {
  Program program;
  bool checked = false;
  const std::string start_link = "tessaran://job-result?tabId=home";
  int code = run_app(program.options({start_link}, [&](framework::App& app, HeadlessPlatform& desktop) {
    EXPECT_EQ(current_deep_links(app), std::vector<std::string>{start_link});
    EXPECT_TRUE(desktop.window("main")->visible);

    // A later event with one invalid element is ignored whole; a job-result link
    // without a tab does not even show the window.
    hide_main(app);
    ASSERT_TRUE(app.emit("deep-link://new-url", nlohmann::ordered_json::array({"tessaran://open", "not a url"})));
    ASSERT_TRUE(app.emit("deep-link://new-url", nlohmann::ordered_json::array({"tessaran://job-result?tabId="})));
    EXPECT_FALSE(desktop.window("main")->visible);
    ASSERT_TRUE(app.emit("deep-link://new-url", nlohmann::ordered_json::array({"tessaran://open"})));
    EXPECT_TRUE(desktop.window("main")->visible);

    // A page cannot pose as the native side.
    hide_main(app);
    ASSERT_TRUE(
        desktop.call("main", "plugin:event|emit", {{"event", "deep-link://new-url"}, {"payload", {"tessaran://open"}}})
            .ok);
    EXPECT_FALSE(desktop.window("main")->visible);

    // A notification click always shows the window; one with a tab clears the badge.
    desktop.click_notification("not an object");
    EXPECT_TRUE(desktop.window("main")->visible);
    show_badge(app);
    desktop.click_notification({{"tab_id", "tab-2"}, {"url", "https://evil.test/"}});
    EXPECT_EQ(desktop.badge(), std::nullopt);
    checked = true;
    app.exit(0);
  }));
  EXPECT_TRUE(checked);
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tessaran::app
