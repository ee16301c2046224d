// The tab handlers of the page bridge on the headless desktop: each kind's action and
// answer, popups, web events on the fake clock, page loads and the opener's queue.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/url/form_urlencoded.h"
#include "bridge/bridge.h"
#include "bridge/haptic_state.h"
#include "crash/report_once.h"
#include "export_request_cases.h"
#include "fake_clock.h"
#include "https_server.h"
#include "notifications/notification_state.h"
#include "program_fixture.h"
#include "session/grace.h"
#include "session/quiet_window.h"
#include "tabs/bridge_token.h"
#include "tabs/desktop_state.h"
#include "video/export_app.h"
#include "video/export_services.h"

namespace tessaran::bridge {
namespace {

using app::testing_support::HeadlessPlatform;
using app::testing_support::open_tab;
using app::testing_support::Program;
using platform::headless::Op;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

constexpr const char* kExplore = "https://www.tessaran.com/app/explore";

// run_program, then the session checks the run started end before the next test.
void run_bridge_program(Program& program, const std::function<void(framework::App&, HeadlessPlatform&)>& body) {
  // Returns once the program has ended, so what follows runs with no App in use.
  app::testing_support::run_program(program, body);
  // Session checks the test started run on threads of their own: none may outlive it.
  EXPECT_TRUE(session::wait_for_session_checks_for_test(std::chrono::seconds(30)));
  // Tests install neighbours whose lambdas capture their locals by reference. Resetting here,
  // before the test function returns, keeps those lambdas from being called after the locals are
  // gone. The wait above uses EXPECT rather than ASSERT, so this line runs even if the wait times
  // out.
  reset_bridge_neighbours_for_test();
}

void listen(HeadlessPlatform& desktop, std::string_view event) {
  // ASSERT leaves only this helper, not the test that called it. After a failed listen the test
  // goes on, and its checks on delivered events fail as well.
  ASSERT_TRUE(desktop.call("main", "plugin:event|listen", {{"event", std::string(event)}}).ok);
}

std::string message(std::string text) {
  // Appends the bridge token as the last query parameter. The separator depends on whether the
  // text already has a question mark, so both a bare address and one with parameters give a
  // well-formed query.
  text += text.find('?') == std::string::npos ? "?" : "&";
  return text + "bridge=" + tabs::bridge_token();
}

// The payload is JSON text carried in one form field. Serializing it escapes quotes, ampersands
// and equals signs, which would otherwise split the query. The prefix already ends its path with a
// question mark, so message adds the token with an ampersand.
std::string web_event(std::string_view name, std::string_view payload) {
  return message("tessaran-web-event://emit?" +
                 form_urlencoded_serialize({{"name", std::string(name)}, {"payload", std::string(payload)}}));
}

// Returns each delivered payload as JSON text in delivery order. Comparing text also pins the
// order of the keys and the form of numbers, which a comparison of parsed values would let pass.
std::vector<std::string> payloads(HeadlessPlatform& desktop, std::string_view event) {
  std::vector<std::string> out;
  for (const auto& e : desktop.delivered_events("main", std::string(event))) out.push_back(e["payload"].dump());
  return out;
}

TEST(TabNavigation, EachKindActsAndAnswers) {
  Program program;
  run_bridge_program(program, [&](framework::App&, HeadlessPlatform& desktop) {
    // The listeners are registered before the tab opens, so events of its first load can be seen
    // as well.
    for (auto event : {kLinkContextMenuEvent, kTabNewTabEvent, kWebThemeChangedEvent, kNetworkStatusEvent,
                       std::string_view("tessaran://tab-navigation"), std::string_view("tessaran://tab-load")}) {
      listen(desktop, event);
    }
    open_tab(desktop, "tab-a");
    struct Case {
      std::string url;
      bool allowed;
    };
    // A page talks to the program by navigating to a message address, so the handler acts on it
    // and answers false to keep the tab where it is. False is also the answer for a refused page,
    // so this table alone does not show that a message worked; the deliveries checked further down
    // do. The theme message with token 0000 must leave no trace there.
    const Case cases[] = {
        {message("tessaran-link-context://open?url=https%3A%2F%2Fwww.tessaran.com%2Fapp%2Fp&x=12&y=34"), false},
        {message("tessaran-tab://open?url=https%3A%2F%2Fwww.tessaran.com%2Fapp%2Fq&focus=0"), false},
        {message("tessaran-theme://changed?theme=light"), false},
        {message("tessaran-network://status?status=suspect"), false},
        {message("tessaran-ready://loaded?url=https%3A%2F%2Fwww.tessaran.com%2Fapp%2Fexplore"), false},
        {"tessaran-theme://changed?theme=dark&bridge=0000", false},
        {"https://www.tessaran.com/app/library", true},
        {"https://www.youtube.com/embed/abc", true},
        {"https://example.com/", false},
        {"about:blank", false},
        {"https://dl1.tessaran.com/file.zip", false},
        {"https://www.tessaran.com/checkout", false},
        {"https://accounts.google.com/", false},
    };
    // The last argument marks a top-level navigation. The same foreign page that is refused here
    // is allowed below when it loads in a subframe.
    for (const auto& c : cases) EXPECT_EQ(desktop.request_navigation("tab-a", c.url, true), c.allowed) << c.url;
    // Subframes follow the backend's own policy.
    EXPECT_TRUE(desktop.request_navigation("tab-a", "https://example.com/", false));
    // Deliveries are read only after the loop has been drained, so that events the handlers
    // emitted have reached the main window.
    desktop.run_until_idle();

    EXPECT_THAT(
        payloads(desktop, kLinkContextMenuEvent),
        ::testing::ElementsAre(R"({"tabId":"tab-a","url":"https://www.tessaran.com/app/p","x":12.0,"y":34.0})"));
    // focus=0 in the message arrives as false, and force is false because the request came as a
    // message. A popup for a product page sets both to true, as the popup test shows.
    EXPECT_THAT(payloads(desktop, kTabNewTabEvent),
                ::testing::ElementsAre(
                    R"({"url":"https://www.tessaran.com/app/q","focus":false,"force":false,"sourceTabId":"tab-a"})"));
    // Exactly one entry: the dark theme sent with the wrong token was dropped, although it
    // received the same false answer as the light one.
    EXPECT_THAT(payloads(desktop, kWebThemeChangedEvent), ::testing::ElementsAre(R"("light")"));
    EXPECT_THAT(payloads(desktop, kNetworkStatusEvent), ::testing::ElementsAre(R"("suspect")"));
    // Contains rather than ElementsAre, since other navigations in this tab may report on the same
    // event.
    EXPECT_THAT(payloads(desktop, "tessaran://tab-navigation"),
                ::testing::Contains(R"({"tabId":"tab-a","url":"https://www.tessaran.com/app/library"})"));
    EXPECT_THAT(
        payloads(desktop, "tessaran://tab-load"),
        ::testing::Contains(HasSubstr(R"("url":"https://www.tessaran.com/app/explore","loaded":true,"painted":true)")));
    // The browser is started off the main thread, so an idle loop does not mean the URLs have been
    // opened. The wait covers that, and the match ignores the order. Since the match is exact, the
    // refused foreign page and the blank page must not show up in the browser.
    ASSERT_TRUE(desktop.wait_until([&] { return desktop.opened_urls().size() >= 2; }));
    EXPECT_THAT(desktop.opened_urls(),
                ::testing::UnorderedElementsAre("https://www.tessaran.com/checkout", "https://accounts.google.com/"));
  });
  const auto log = program.log_text();
  EXPECT_THAT(log, HasSubstr("open-external: billing-path sends www.tessaran.com/checkout to the system browser"));
  // The token is what lets a message through, so it must not be written to the log along with the
  // addresses that carry it.
  EXPECT_THAT(log, Not(HasSubstr(tabs::bridge_token())));
}

TEST(TabNavigation, NeighboursGetTheirCallsAndSignOutComesFirst) {
  Program program;
  int signed_out = 0;
  std::vector<std::string> downloads;
  run_bridge_program(program, [&](framework::App&, HeadlessPlatform& desktop) {
    // Replaces the program's own neighbours with recorders before the tab opens. They write to the
    // locals above by reference, which run_bridge_program allows for by resetting the table at its
    // end.
    install_page_bridge(BridgeNeighbours{
        .handle_user_signed_out = [&](const framework::App&) { ++signed_out; },
        .start_feedback_outbox = {},
        .spawn_native_download = [&](const framework::App&, const Url& url) { downloads.push_back(url.href()); },
        .show_link_opened_notice = {},
        .spawn_copy_video = {},
        .reply_copy_video = {},
        .handle_media_export = {},
        .show_settings_pane = {},
        .push_owned_states = {}});
    open_tab(desktop, "tab-a");
    // Signing out is a real navigation and goes ahead, with the neighbour told on the way. The
    // download address is the opposite case: the tab stays put and the URL is handed to the
    // download neighbour.
    EXPECT_TRUE(desktop.request_navigation("tab-a", "https://www.tessaran.com/app/logout", true));
    EXPECT_FALSE(desktop.request_navigation("tab-a", "https://dl1.tessaran.com/file.zip", true));
    // Read without draining the loop first, so both neighbours must have been called by the time
    // request_navigation returned.
    EXPECT_EQ(signed_out, 1);
    EXPECT_THAT(downloads, ::testing::ElementsAre("https://dl1.tessaran.com/file.zip"));
  });
}

TEST(TabPopups, NeverAWindowAndEachCaseItsAction) {
  Program program;
  run_bridge_program(program, [&](framework::App&, HeadlessPlatform& desktop) {
    listen(desktop, kTabNewTabEvent);
    open_tab(desktop, "tab-a");
    desktop.fire_new_window("tab-a", "https://www.tessaran.com/app/x");
    // A message can also arrive as a popup. It is then treated as the message it is: the address
    // inside it opens with focus and force false, unlike the plain product page above, which opens
    // with both true.
    desktop.fire_new_window("tab-a", message("tessaran-tab://open?url=https%3A%2F%2Fwww.tessaran.com%2Fy&focus=0"));
    desktop.fire_new_window("tab-a", "https://www.tessaran.com/pricing/annual");
    desktop.fire_new_window("tab-a", "https://other.example/page?q=1");
    // The blank popup, the mail link to a foreign address and the logout event lead to no new tab
    // and no opened URL; the two exact lists below would show them. The mail link to the product's
    // own address is opened, but without its subject.
    desktop.fire_new_window("tab-a", "about:blank");
    desktop.fire_new_window("tab-a", "mailto:help@tessaran.com?subject=x");
    desktop.fire_new_window("tab-a", "mailto:someone@example.com");
    desktop.fire_new_window("tab-a", web_event("auth-logout", "null"));
    desktop.run_until_idle();
    EXPECT_THAT(payloads(desktop, kTabNewTabEvent),
                ::testing::ElementsAre(
                    R"({"url":"https://www.tessaran.com/app/x","focus":true,"force":true,"sourceTabId":"tab-a"})",
                    R"({"url":"https://www.tessaran.com/y","focus":false,"force":false,"sourceTabId":"tab-a"})"));
    // Three opened URLs are awaited because the opener works on another thread. The loop is then
    // drained, so that work the opener posted back to the main thread is done too.
    ASSERT_TRUE(desktop.wait_until([&] { return desktop.opened_urls().size() >= 3; }));
    desktop.run_until_idle();
    EXPECT_THAT(desktop.opened_urls(),
                ::testing::UnorderedElementsAre("https://www.tessaran.com/pricing/annual",
                                                "https://other.example/page?q=1", "mailto:help@tessaran.com"));
    // After the browser took a URL, Escape goes to the tab.
    ASSERT_TRUE(desktop.wait_until([&] {
      for (const auto& script : desktop.evaluated_scripts("tab-a")) {
        if (script.find("'Escape'") != std::string::npos) return true;
      }
      return false;
    }));
  });
  // For a foreign site the log line names the host alone, leaving out the path and query that were
  // opened.
  EXPECT_THAT(program.log_text(), HasSubstr("open-external: non-tab-popup sends other.example to the system browser"));
}

// A desktop slow to start the browser never holds up the window: the handler runs off
// the main thread, and the tab hears of it on the main thread once it is done.
TEST(TabPopups, ASlowHandlerLeavesTheLoopRunning) {
  Program program;
  run_bridge_program(program, [&](framework::App&, HeadlessPlatform& desktop) {
    open_tab(desktop, "tab-a");
    desktop.hold_system_handlers(true);
    desktop.fire_new_window("tab-a", "https://other.example/slow");
    // Returns while the system handler is still held. If the handler ran on the main thread, the
    // test would stall at this point.
    desktop.run_until_idle();
    // The loop still answers while the handler is busy.
    EXPECT_TRUE(desktop.request_navigation("tab-a", "https://www.tessaran.com/app/library", true));
    // The URL counts as opened only once the handler finishes, so the list stays empty until the
    // hold is lifted.
    EXPECT_TRUE(desktop.opened_urls().empty());
    desktop.hold_system_handlers(false);
    ASSERT_TRUE(desktop.wait_until([&] { return desktop.opened_urls().size() == 1; }));
    // The script is evaluated only after the browser has taken the URL, so it needs a wait of its
    // own. A single look right after the URL appears could come too early.
    ASSERT_TRUE(desktop.wait_until([&] {
      for (const auto& script : desktop.evaluated_scripts("tab-a")) {
        if (script.find("'Escape'") != std::string::npos) return true;
      }
      return false;
    }));
    // Together with the log checks below, this shows that the work was done on the right threads:
    // nothing refused, nothing blocking the main thread and no failed opening.
    EXPECT_TRUE(desktop.refused_calls().empty());
  });
  EXPECT_THAT(program.log_text(), Not(HasSubstr("would block the main thread")));
  EXPECT_THAT(program.log_text(), Not(HasSubstr("Could not open a URL in the system browser")));
}

TEST(TabPopups, OpenerFailuresAreRecordedAndTheQueueIsBounded) {
  Program program;
  // The failure is set up in prepare, before the program runs, so the first opening already meets
  // it. No count is given here, unlike in the open_external_url test, where just one call fails.
  program.prepare = [](HeadlessPlatform& desktop) { desktop.fail_operation(Op::ShellOpenUrl, "no handler for it"); };
  run_bridge_program(program, [&](framework::App&, HeadlessPlatform& desktop) {
    open_tab(desktop, "tab-a");
    // A busy desktop: the first requests wait in its handler while the others arrive.
    desktop.hold_system_handlers(true);
    // Forty popups are more than the opener takes in while its handler is held, so the later ones
    // are dropped with a warning. Raising kOpenerQueueLimit to 40 or beyond would leave this test
    // without an overflow.
    for (int i = 0; i < 40; ++i) desktop.fire_new_window("tab-a", "https://other.example/" + std::to_string(i));
    desktop.run_until_idle();
    ASSERT_TRUE(desktop.wait_until(
        [&] { return program.log_text().find("too many URLs waiting for the system opener") != std::string::npos; }));
    // The handlers are released only after the overflow has been logged. Released earlier, the
    // opener could drain the queue as fast as it fills, and the limit might not be reached.
    desktop.hold_system_handlers(false);
    ASSERT_TRUE(desktop.wait_until(
        [&] { return program.log_text().find("Could not open a URL in the system browser") != std::string::npos; }));
    // Attempts are counted even though they fail. The count is expected to reach the queue limit,
    // not 40, because a dropped request is not tried later.
    EXPECT_TRUE(desktop.wait_until([&] { return desktop.operation_count(Op::ShellOpenUrl) == kOpenerQueueLimit; }));
  });
  const auto log = program.log_text();
  EXPECT_THAT(log, HasSubstr("too many URLs waiting for the system opener"));
  EXPECT_THAT(log, HasSubstr("url=other.example rule=non-tab-popup"));
}

TEST(WebEvents, ActionsThenTheForwardInOrder) {
  // The anonymous-session check asks the product's host: here a loopback server.
  testing::StandInServer server;
  // Set before the program starts and cleared after it has ended, so that requests made by its
  // threads find the loopback server throughout.
  http::set_test_settings_for_test(server.client_settings({"www.tessaran.com"}));
  Program program;
  testing::FakeClock clock;
  run_bridge_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    listen(desktop, kWebEventEvent);
    open_tab(desktop, "tab-a");
    // These values are reached without the app object, so they outlast a Program. Without the
    // reset, a cooldown, a check time or a sign-out left by an earlier test would change the
    // answers below.
    server_error_cooldown_until().store(0);
    last_anonymous_check().store(0);
    session::signed_out_at().store(0);

    // Status 501 starts no cooldown while 503 does, so the kind of server error matters and not
    // just that there was one.
    EXPECT_FALSE(desktop.request_navigation("tab-a", web_event("server-error-page", R"({"status":501})"), true));
    EXPECT_EQ(server_error_cooldown_until().load(), 0);
    // Threads of the session code sleep on the same fake clock, so times are ranges.
    auto before = unix_now_secs();
    EXPECT_FALSE(desktop.request_navigation("tab-a", web_event("server-error-page", R"({"status":503})"), true));
    // With before at 1000 the cooldown must end at 1060 or later, and at most 60 seconds after the
    // time read now.
    EXPECT_GE(server_error_cooldown_until().load(), before + 60);
    EXPECT_LE(server_error_cooldown_until().load(), unix_now_secs() + 60);
    // Moves past the 60-second cooldown, so it no longer applies to the anonymous reports that
    // follow.
    clock.advance(std::chrono::seconds(61));

    // Anonymous reports: one check per 30 s, none again until a live session resets it.
    const auto anonymous = web_event("auth-anonymous", "{}");
    before = unix_now_secs();
    EXPECT_FALSE(desktop.request_navigation("tab-a", anonymous, true));
    const auto first = last_anonymous_check().load();
    EXPECT_GE(first, before);
    clock.advance(std::chrono::seconds(10));
    EXPECT_FALSE(desktop.request_navigation("tab-a", anonymous, true));
    // Ten seconds is inside the 30-second window: the stored time is unchanged, so the second
    // report neither starts a check nor extends the window.
    EXPECT_EQ(last_anonymous_check().load(), first);
    EXPECT_FALSE(desktop.request_navigation("tab-a", web_event("auth-authenticated", "null"), true));
    // A live session sets the time back to zero. The next anonymous report is therefore acted on
    // at once, although far less than 30 seconds have passed since the first.
    EXPECT_EQ(last_anonymous_check().load(), 0);
    before = unix_now_secs();
    EXPECT_FALSE(desktop.request_navigation("tab-a", anonymous, true));
    EXPECT_GE(last_anonymous_check().load(), before);
    // After a sign-out nothing starts, even once the debounce has passed.
    clock.advance(std::chrono::seconds(31));
    // The debounce is cleared by hand as well, so the sign-out time set next is the one thing left
    // that can stop the check. The value staying 0 shows that it did.
    last_anonymous_check().store(0);
    session::signed_out_at().store(unix_now_secs());
    EXPECT_FALSE(desktop.request_navigation("tab-a", anonymous, true));
    EXPECT_EQ(last_anonymous_check().load(), 0);
    session::signed_out_at().store(0);
    // A check started above that finds no session forgets the recorded tab URLs, on a thread
    // of its own: the checks end before a URL is recorded.
    ASSERT_TRUE(session::wait_for_session_checks_for_test(std::chrono::seconds(30)));

    // tab-url-changed keeps product pages only.
    EXPECT_FALSE(desktop.request_navigation("tab-a", web_event("tab-url-changed", "null"), true));
    {
      // The inner braces release the lock on the tab URLs before the test goes on to run the loop
      // and send more events, which may need the same lock.
      auto urls = tabs::desktop_state(app).tab_urls.lock();
      ASSERT_TRUE(urls);
      // The event carried a null payload, so the recorded address is that of the page the tab
      // holds. A missing entry would be created empty by the index operator and fail the
      // comparison.
      EXPECT_EQ((**urls)["tab-a"], kExplore);
    }
    // Haptic ticks: never two within 25 ms.
    EXPECT_TRUE(play_haptic_tick(app));
    clock.advance(std::chrono::milliseconds(24));
    EXPECT_FALSE(play_haptic_tick(app));
    // 24 ms plus 1 ms makes 25 ms since the tick that played. That the next one plays shows a
    // refused tick does not restart the interval; otherwise only 1 ms would have passed.
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(play_haptic_tick(app));

    // A foreign page's web events are dropped; its health report is forwarded.
    desktop.run_until_idle();
    // Earlier events of this test were forwarded too, so the new one is counted against this
    // baseline.
    const auto forwarded = desktop.delivered_events("main", std::string(kWebEventEvent)).size();
    // The key b comes before a on purpose. The payload must be forwarded in the order the page
    // wrote it, and a parser that sorts keys would turn it into a before b.
    EXPECT_FALSE(desktop.request_navigation("tab-a", web_event("payload-order", R"({"b":1,"a":[2]})"), true));
    desktop.run_until_idle();
    auto events = desktop.delivered_events("main", std::string(kWebEventEvent));
    ASSERT_EQ(events.size(), forwarded + 1);
    EXPECT_EQ(events.back()["payload"].dump(),
              R"({"tabId":"tab-a","name":"payload-order","payload":{"b":1,"a":[2]},"sourceUrl":")" +
                  std::string(kExplore) + "\"}");
    for (const auto& e : events) EXPECT_NE(e["payload"]["name"], "");
  });
  http::clear_test_settings_for_test();
}

TEST(PageLoads, TwoFinishedLoadsGiveOnePushSet) {
  Program program;
  run_bridge_program(program, [&](framework::App&, HeadlessPlatform& desktop) {
    open_tab(desktop, "tab-a");
    desktop.run_until_idle();
    // Counts over the tab's whole script history, so the checks below compare with an earlier
    // count instead of expecting absolute numbers.
    auto theme_pushes = [&] {
      int count = 0;
      for (const auto& script : desktop.evaluated_scripts("tab-a")) {
        if (script.find("dark-mode-changed") != std::string::npos) ++count;
      }
      return count;
    };
    const int before = theme_pushes();
    // Opening the tab is itself a finished product page load, so at least one theme push must
    // already be there. Without this check, a program that pushes nothing would pass the next one.
    EXPECT_GE(before, 1);
    // A Finished without a Started before it belongs to the load already handled, so nothing is
    // pushed again.
    desktop.fire_load("tab-a", platform::LoadState::Finished, kExplore);
    desktop.run_until_idle();
    EXPECT_EQ(theme_pushes(), before);
    // Started begins a new load even though the address is the same, and the Finished after it
    // pushes once more.
    desktop.fire_load("tab-a", platform::LoadState::Started, kExplore);
    desktop.fire_load("tab-a", platform::LoadState::Finished, kExplore);
    desktop.run_until_idle();
    EXPECT_EQ(theme_pushes(), before + 1);
    // A page of another party gets nothing.
    desktop.fire_load("tab-a", platform::LoadState::Finished, "https://www.youtube.com/embed/x");
    desktop.run_until_idle();
    EXPECT_EQ(theme_pushes(), before + 1);
  });
}

// A page that cannot be loaded reaches the shell with the engine's reason, and the
// Finished load after it is no loaded page.
TEST(PageLoads, AFailedLoadReportsItsReasonAndNoLoadedPage) {
  Program program;
  run_bridge_program(program, [&](framework::App&, HeadlessPlatform& desktop) {
    listen(desktop, "tessaran://tab-load");
    open_tab(desktop, "tab-a");
    desktop.fire_load("tab-a", platform::LoadState::Started, kExplore);
    EXPECT_TRUE(
        desktop.fire_load_failed("tab-a", kExplore, "Could not connect to www.tessaran.com: Connection refused"));
    desktop.run_until_idle();
    auto events = desktop.delivered_events("main", "tessaran://tab-load");
    ASSERT_GE(events.size(), 2u);
    // A failed load is reported through the same event as a finished one, with loaded and painted
    // false and the engine's text under error. Only the last event is compared, since opening the
    // tab reported a load of its own.
    EXPECT_EQ(
        events.back()["payload"].dump(),
        R"({"tabId":"tab-a","url":")" + std::string(kExplore) +
            R"(","loaded":false,"painted":false,"error":"Could not connect to www.tessaran.com: Connection refused"})");
    // A later load that works is reported loaded again.
    desktop.fire_load("tab-a", platform::LoadState::Started, kExplore);
    desktop.fire_load("tab-a", platform::LoadState::Finished, kExplore);
    desktop.run_until_idle();
    events = desktop.delivered_events("main", "tessaran://tab-load");
    EXPECT_EQ(events.back()["payload"]["loaded"], true);
    // After a good load the key is absent, not empty or null, so a shell that tests for its
    // presence does not keep showing the old failure.
    EXPECT_FALSE(events.back()["payload"].contains("error"));
  });
}

}  // namespace
}  // namespace tessaran::bridge

namespace tessaran::bridge {
namespace {

TEST(TabNavigationSecurity, MessagesFromAForeignPageAreRefused) {
  Program program;
  run_bridge_program(program, [&](framework::App&, HeadlessPlatform& desktop) {
    listen(desktop, kWebThemeChangedEvent);
    listen(desktop, "tessaran://tab-load");
    open_tab(desktop, "tab-a");
    // An admitted page of another party now holds the tab.
    ASSERT_TRUE(desktop.navigate_page("tab-a", "https://www.youtube.com/embed/x"));
    desktop.run_until_idle();
    // Taken after the foreign page has settled, so its own load events are in the baseline and any
    // increase would come from the messages.
    const auto loads = desktop.delivered_events("main", "tessaran://tab-load").size();
    // The message carries the right token, so what makes it fail is the page now in the tab. The
    // false answer proves little, as accepted messages get it too; the missing delivery below is
    // the evidence.
    EXPECT_FALSE(desktop.request_navigation("tab-a", message("tessaran-theme://changed?theme=light"), true));
    EXPECT_FALSE(desktop.request_navigation(
        "tab-a", message("tessaran-ready://loaded?url=https%3A%2F%2Fwww.tessaran.com%2Fapp%2Fexplore"), true));
    desktop.run_until_idle();
    EXPECT_TRUE(desktop.delivered_events("main", std::string(kWebThemeChangedEvent)).empty());
    EXPECT_EQ(desktop.delivered_events("main", "tessaran://tab-load").size(), loads);
    // Back on the product page, a ready message must name that very page.
    ASSERT_TRUE(desktop.navigate_page("tab-a", kExplore));
    desktop.run_until_idle();
    // A fresh baseline, because returning to the product page reported loads again.
    const auto now = desktop.delivered_events("main", "tessaran://tab-load").size();
    // Token and page are both right here, but the message names another product page than the one
    // in the tab, so it must not be reported as loaded.
    EXPECT_FALSE(desktop.request_navigation(
        "tab-a", message("tessaran-ready://loaded?url=https%3A%2F%2Fwww.tessaran.com%2Fapp%2Fother"), true));
    desktop.run_until_idle();
    EXPECT_EQ(desktop.delivered_events("main", "tessaran://tab-load").size(), now);
  });
}

}  // namespace
}  // namespace tessaran::bridge

namespace tessaran::bridge {
namespace {

TEST(TabNavigationSecurity, PagesCannotTakeALabelACapabilityNames) {
  Program program;
  run_bridge_program(program, [&](framework::App&, HeadlessPlatform& desktop) {
    // Every attempt uses the same options apart from the label, so the label alone decides between
    // refusal and success.
    auto create = [&](const std::string& label) {
      return desktop.call("main", "plugin:webview|create_webview",
                          {{"options",
                            {{"label", label},
                             {"url", "https://www.tessaran.com/app"},
                             {"x", 0},
                             {"y", 0},
                             {"width", 10},
                             {"height", 10}}}});
    };
    for (const char* reserved : {"preferences", "about", "feedback", "desktop-overlay", "home", "tab-evil"}) {
      auto answer = create(reserved);
      EXPECT_FALSE(answer.ok) << reserved;
      // The error arrives as a JSON string. Building the expected text through json and dump gives
      // it the same quoting.
      EXPECT_EQ(answer.json_text, json(std::string("the webview label `") + reserved + "` is reserved").dump());
      // A refusal must also leave no webview behind, not merely return an error.
      EXPECT_FALSE(desktop.has_webview(reserved)) << reserved;
    }
    // The control case: an ordinary label with the same options succeeds, so the refusals above
    // are not caused by the address or the size.
    auto plain = create("widget-note");
    EXPECT_TRUE(plain.ok) << plain.json_text;
  });
}

}  // namespace
}  // namespace tessaran::bridge

namespace tessaran::bridge {
namespace {

TEST(OpenExternalUrl, ProductUrlsOnlyAndTheOpenersAnswer) {
  Program program;
  // Fails just the first opening, so the same URL below gives first the error and then success.
  program.prepare = [](HeadlessPlatform& desktop) { desktop.fail_operation(Op::ShellOpenUrl, "no browser", 1); };
  run_bridge_program(program, [&](framework::App&, HeadlessPlatform& desktop) {
    auto open = [&](const std::string& url) { return desktop.call("main", "open_external_url", {{"url", url}}); };
    auto answer = open("https://www.tessaran.com/support?x=1");
    EXPECT_FALSE(answer.ok);
    // The system's own reason reaches the caller as it is, encoded as a JSON string.
    EXPECT_EQ(answer.json_text, R"("no browser")");
    EXPECT_TRUE(open("https://www.tessaran.com/support?x=1").ok);
    EXPECT_EQ(open("https://127.0.0.1/x").json_text, R"("that URL does not belong to Tessaran")");
    // The right host is not enough: the same message answers a product address over plain http.
    EXPECT_EQ(open("http://www.tessaran.com/x").json_text, R"("that URL does not belong to Tessaran")");
    // Only the start is compared, because the rest is the URL parser's own wording.
    EXPECT_THAT(open("nope").json_text, ::testing::StartsWith(R"("not a URL: )"));
    // One entry for five calls: the first failed in the system, and the last three were turned
    // away before the opener was asked.
    EXPECT_THAT(desktop.opened_urls(), ::testing::ElementsAre("https://www.tessaran.com/support?x=1"));
  });
  // The log keeps host and path but drops the query that the URL carried.
  EXPECT_THAT(program.log_text(), HasSubstr("open-external: www.tessaran.com/support was refused by the system"));
}

}  // namespace
}  // namespace tessaran::bridge

namespace tessaran::bridge {
namespace {

TEST(WebEvents, CopyVideoOneAtATimeAndRejectionsAnswered) {
  Program program;
  std::vector<std::string> replies;
  std::vector<std::string> copies;
  run_bridge_program(program, [&](framework::App&, HeadlessPlatform& desktop) {
    install_page_bridge(BridgeNeighbours{
        .handle_user_signed_out = {},
        .start_feedback_outbox = {},
        .spawn_native_download = {},
        .show_link_opened_notice = {},
        .spawn_copy_video = [&](const framework::App&, const std::string&,
                                const CopyVideoRequest& request) { copies.push_back(request.file_name); },
        .reply_copy_video =
            [&](const framework::App&, const std::string&, const std::string& id, CopyVideoCode code) {
              replies.push_back(id + ":" + std::string(video::copy_video_code_text(code)));
            },
        .handle_media_export = {},
        .show_settings_pane = {},
        .push_owned_states = {}});
    // The busy flag is reached without the app object and can still be set from an earlier test,
    // in which case the first request here would be answered busy.
    video::copy_video_busy().store(false);
    open_tab(desktop, "tab-a");
    const std::string good =
        R"({"id":"c1","url":"https://media.drovane.com/a.mp4?download","filename":"a.MOV","mimeType":"video/mp4"})";
    // The recorder neither copies anything nor clears the busy flag. The first request therefore
    // keeps the slot, and the identical second one is answered busy instead of being copied.
    EXPECT_FALSE(desktop.request_navigation("tab-a", web_event("copy-video-request", good), true));
    EXPECT_FALSE(desktop.request_navigation("tab-a", web_event("copy-video-request", good), true));
    // Sent while a copy is still marked busy, yet answered unsupported: a bad request is judged on
    // its content before the busy flag is looked at.
    EXPECT_FALSE(desktop.request_navigation(
        "tab-a", web_event("copy-video-request", R"({"id":"c2","url":"x","filename":"a","mimeType":"text/plain"})"),
        true));
    // Without an id there is nothing to address a reply to, so this request shows up in the log
    // and not in the replies.
    EXPECT_FALSE(desktop.request_navigation("tab-a", web_event("copy-video-request", R"({"id":""})"), true));
    EXPECT_TRUE(video::copy_video_busy().load());
    // No copy is running that would clear the flag, so the test does it for those that follow.
    video::copy_video_busy().store(false);
  });
  // One copy for two good requests, with the extension of the file name lowercased from MOV to
  // mov.
  EXPECT_EQ(copies, std::vector<std::string>{"a.mov"});
  EXPECT_EQ(replies, (std::vector<std::string>{"c1:busy", "c2:unsupported"}));
  EXPECT_THAT(program.log_text(), HasSubstr("copy-video[tab-a]: request without a usable id"));
}

}  // namespace
}  // namespace tessaran::bridge

namespace tessaran::bridge {
namespace {

// Both export events reach the program's own export queue; what it admits is the table
// test's below.
TEST(WebEvents, ExportRequestsAndCancelsReachTheQueue) {
  Program program;
  run_bridge_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    auto* engine = app.try_state<video::ExportEngine>();
    ASSERT_NE(engine, nullptr);
    // Replaces the start of workers with a function that does nothing, so the job stays in the
    // list for the cancel checks and no export tool is run.
    video::configure_export_services(
        app, [](video::ExportServices& services) { services.spawn = [](const std::function<void()>&) {}; });
    open_tab(desktop, "tab-a");
    // Returns a shared pointer, so the slot can still be read after the lock is released and
    // whatever happens to the job entry. Null means no such job, or that the lock could not be
    // taken.
    auto slot_of = [&](const std::string& id) -> std::shared_ptr<video::ToolProcessSlot> {
      if (auto jobs = engine->jobs.lock()) {
        for (const auto& entry : **jobs) {
          if (entry.job.id == id) return entry.slot;
        }
      }
      return nullptr;
    };
    const std::string source = R"("url":"https://media.drovane.com/v.mp4?download")";
    EXPECT_FALSE(desktop.request_navigation(
        "tab-a",
        web_event("media-export-request",
                  R"({"id":"export-0001",)" + source + R"(,"output":{"container":"mp4","video":{"codec":"hevc"}}})"),
        true));
    auto slot = slot_of("export-0001");
    ASSERT_NE(slot, nullptr);
    // Confirms that the job starts uncancelled; otherwise the last check could pass without the
    // cancel having done anything.
    EXPECT_FALSE(slot->canceled.load());
    // A cancel with an unusable id touches nothing; one with the job's id stops it.
    EXPECT_FALSE(desktop.request_navigation("tab-a", web_event("media-export-cancel", R"({"id":"x"})"), true));
    EXPECT_FALSE(slot->canceled.load());
    EXPECT_FALSE(
        desktop.request_navigation("tab-a", web_event("media-export-cancel", R"({"id":"export-0001"})"), true));
    // Read from the slot obtained earlier, so it shows that the cancel reached this very job and
    // not a copy of it.
    EXPECT_TRUE(slot->canceled.load());
  });
}

}  // namespace
}  // namespace tessaran::bridge

namespace tessaran::bridge {
namespace {

TEST(WebEvents, NotificationSettingsAndJobWatches) {
  Program program;
  std::vector<std::string> panes;
  run_bridge_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    BridgeNeighbours given;
    given.show_settings_pane = [&](const framework::App&, std::string_view pane) { panes.emplace_back(pane); };
    install_page_bridge(given);
    open_tab(desktop, "tab-a");
    open_tab(desktop, "tab-b");
    // Three payload shapes are sent, but the list compared at the end holds one pane, so just one
    // of them opens the settings. All three are kept from becoming navigations.
    for (const char* payload : {"null", R"({"x":1})", "{}"}) {
      EXPECT_FALSE(desktop.request_navigation("tab-a", web_event("notification-settings-open", payload), true));
    }
    // One more than the list holds. With 64 places, the 65th request pushes out the oldest, job-0,
    // and leaves job-1 at the front and job-64 at the back.
    for (int i = 0; i < 65; ++i) {
      const std::string payload = R"({"id":"job-)" + std::to_string(i) + R"("})";
      EXPECT_FALSE(desktop.request_navigation("tab-a", web_event("notify-on-complete", payload), true));
    }
    // The raw literal leaves the escape for the JSON parser, so the id holds a control character
    // and outer spaces. Cleaned up it equals job-5, which is already watched from the other tab.
    EXPECT_FALSE(
        desktop.request_navigation("tab-b", web_event("notify-on-complete", R"({"id":" job-5\u0007 "})"), true));
    // Nothing is left of this id after cleaning, so no watch is added and none is pushed out.
    EXPECT_FALSE(desktop.request_navigation("tab-b", web_event("notify-on-complete", R"({"id":" \u0001 "})"), true));
    auto watches = app.state<notifications::JobNotificationState>().completion_requests.lock();
    ASSERT_TRUE(watches);
    // A reference into the guarded list, valid only while watches holds the lock, which is until
    // the end of this body.
    const auto& list = **watches;
    ASSERT_EQ(list.size(), 64u);
    EXPECT_EQ(list.front().job_id, "job-1");
    EXPECT_EQ(list.back().job_id, "job-64");
    // job-1 is at index 0, so job-5 is at index 4. The repeated request kept its place and the
    // list its size of 64; only the tab to be told changed to the one that asked last.
    EXPECT_EQ(list[4].job_id, "job-5");
    EXPECT_EQ(list[4].tab_label, "tab-b");
  });
  EXPECT_EQ(panes, std::vector<std::string>{"notifications"});
}

}  // namespace
}  // namespace tessaran::bridge

namespace tessaran::bridge {
namespace {

TEST(TabNavigationSecurity, NoTokenScriptInAForeignTopDocument) {
  Program program;
  run_bridge_program(program, [&](framework::App&, HeadlessPlatform& desktop) {
    open_tab(desktop, "tab-a");
    // Counts the scripts, among those set to run in the tab's documents, that contain the token.
    auto token_scripts = [&] {
      auto snap = desktop.webview("tab-a");
      EXPECT_TRUE(snap);
      int count = 0;
      // EXPECT does not stop the lambda, so a missing webview is read as an empty list instead of
      // dereferencing nothing.
      for (const auto& script : snap ? snap->document_scripts : std::vector<std::string>{}) {
        if (script.find(tabs::bridge_token()) != std::string::npos) ++count;
      }
      return count;
    };
    // Sets the baseline: the product page does have such scripts, so the zero below means they
    // were taken away.
    EXPECT_GT(token_scripts(), 0);
    // An admitted page of another party is shown in the tab, and gets none of them.
    ASSERT_TRUE(desktop.navigate_page("tab-a", "https://www.youtube.com/embed/x"));
    EXPECT_EQ(token_scripts(), 0);
    ASSERT_TRUE(desktop.navigate_page("tab-a", kExplore));
    // They come back with the product page, so the set follows the page in the tab and is not
    // dropped for good after one foreign visit.
    EXPECT_GT(token_scripts(), 0);
  });
}

}  // namespace
}  // namespace tessaran::bridge

namespace tessaran::bridge {
namespace {

// The shared admission table sent as pages send it: the web event through the tab's
// navigation handler and the program's own export neighbours into the export engine.
// Admitted requests are queued with their workers held back; refusals are failed jobs
// the page sees, or, without a usable id, nothing but the warning.
TEST(WebEvents, ExportAdmissionTableThroughTheBridge) {
  using video::testing::export_request_cases;
  Program program;
  std::map<std::string, int> counts;
  run_bridge_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    auto* engine = app.try_state<video::ExportEngine>();
    ASSERT_NE(engine, nullptr);
    // Shared ownership, captured by value, because the engine keeps the spawn function and may
    // hold it longer than the locals of this body live.
    auto workers = std::make_shared<std::atomic<int>>(0);
    video::configure_export_services(app, [workers](video::ExportServices& services) {
      // Counts the workers that would have started and runs none of them, so an admitted job stays
      // in the queued phase while it is examined.
      services.spawn = [workers](const std::function<void()>&) { workers->fetch_add(1); };
    });
    listen(desktop, kWebEventEvent);
    open_tab(desktop, "tab-a");
    auto export_scripts = [&] {
      std::vector<std::string> out;
      for (auto& script : desktop.evaluated_scripts("tab-a")) {
        if (script.find("__tessaranDesktopExport") != std::string::npos) out.push_back(std::move(script));
      }
      return out;
    };
    for (const auto& c : export_request_cases()) {
      SCOPED_TRACE(c.table + ": " + c.what + " " + c.payload.dump());
      ++counts[c.table];
      // Each case starts with no jobs and no remembered push, so one entry and one push can be
      // demanded of that case alone. Each lock is released at the end of its own line, before the
      // event is sent.
      if (auto jobs = engine->jobs.lock()) (**jobs).clear();
      if (auto last = engine->last_pushed_state.lock()) (**last).reset();
      const int workers_before = workers->load();
      const auto scripts_before = export_scripts().size();

      EXPECT_FALSE(desktop.request_navigation("tab-a", web_event("media-export-request", c.payload.dump()), true));
      desktop.run_until_idle();

      // The list is copied under the lock and examined without it, so a failing check does not
      // hold up the engine.
      std::vector<video::ExportJobEntry> entries;
      if (auto jobs = engine->jobs.lock()) entries = **jobs;
      const auto scripts = export_scripts();
      // Requests without a usable id: no job, no push to the page and no worker may result.
      if (!c.outcome.answered) {
        EXPECT_TRUE(entries.empty());
        EXPECT_EQ(scripts.size(), scripts_before);
        EXPECT_EQ(workers->load(), workers_before);
        continue;
      }
      // One entry, and one push of the state to the tab; a failed case lets the others run.
      if (entries.size() != 1 || scripts.size() != scripts_before + 1) {
        // ASSERT would end the whole table here. Recording the failure and moving on keeps the
        // other cases running, and also protects front() from being called on an empty list.
        ADD_FAILURE() << entries.size() << " entries, " << scripts.size() - scripts_before << " pushes";
        continue;
      }
      const auto& entry = entries.front();
      if (c.outcome.code != "accepted") {
        // An answered refusal has a usable id, so reading it as a string is fine at this point;
        // the unanswered cases have already moved on.
        const std::string id = c.payload["id"].get<std::string>();
        EXPECT_EQ(entry.job.id, id);
        EXPECT_EQ(entry.job.phase, video::ExportPhase::failed);
        EXPECT_EQ(entry.job.code, c.outcome.code);
        EXPECT_EQ(entry.job.retryable, false);
        // A refused job keeps no request and starts no worker. It exists so that the page can be
        // shown why.
        EXPECT_FALSE(entry.request);
        EXPECT_EQ(workers->load(), workers_before);
        // The page gets the same facts as the engine's entry, compared as JSON text, so the order
        // of the keys counts too.
        EXPECT_THAT(scripts.back(), HasSubstr(R"({"id":")" + id + R"(","phase":"failed","code":")" + c.outcome.code +
                                              R"(","retryable":false})"));
        continue;
      }
      if (!entry.request) {
        // Guards the dereference below; an admitted job without its request is reported and the
        // table goes on.
        ADD_FAILURE() << "a queued job without its request";
        continue;
      }
      const auto& request = *entry.request;
      // Compares the fields that the table lists for this case with those of the request now in
      // the queue, after clamping and defaults.
      EXPECT_TRUE(video::testing::shows_fields(video::testing::export_request_fields(request), c.outcome.fields));
      EXPECT_EQ(entry.job.id, request.id);
      EXPECT_EQ(entry.job.phase, video::ExportPhase::queued);
      EXPECT_EQ(entry.job.container, request.output.container);
      EXPECT_EQ(entry.job.codec, request.output.video.codec);
      EXPECT_EQ(entry.job.delivery, request.delivery);
      // The trim is a variant whose monostate means that no trim was asked for, so trimmed is true
      // for any other alternative.
      EXPECT_EQ(entry.job.trimmed, !std::holds_alternative<std::monostate>(request.trim));
      EXPECT_EQ(workers->load(), workers_before + 1);
      EXPECT_THAT(scripts.back(), HasSubstr(R"({"id":")" + request.id + R"(","phase":"queued")"));
    }
    // The last case may have left a queued job whose worker was held back, so the list is emptied
    // before the program ends.
    if (auto jobs = engine->jobs.lock()) (**jobs).clear();
    // Whatever the outcome, each event still reaches the shell window.
    std::size_t forwarded = 0;
    for (const auto& e : desktop.delivered_events("main", std::string(kWebEventEvent))) {
      if (e["payload"]["name"] == "media-export-request") ++forwarded;
    }
    // One forwarded event for each case, including the refused ones and those without an id:
    // forwarding does not depend on what the export queue decided.
    EXPECT_EQ(forwarded, export_request_cases().size());
  });
  // Every table of the shared set ran.
  for (const char* table : {"checks", "ids", "readers", "delivery", "profiles", "depths", "clamps", "trims"}) {
    // The index operator creates a missing table with a count of 0, so a table dropped from the
    // shared set fails here by name instead of going unnoticed.
    EXPECT_GT(counts[table], 0) << table;
  }
  const auto log = program.log_text();
  // Each rejection code must have been logged at least once, which also covers the refusals that
  // the page is not told about.
  for (const char* code : {"bad_payload", "bad_id", "url_rejected", "unsupported_combination"}) {
    EXPECT_THAT(log, HasSubstr(std::string("media export request rejected: ") + code));
  }
}

}  // namespace
}  // namespace tessaran::bridge

namespace tessaran::bridge {
namespace {

// A finished product page gets the shell's state in one order: locale, Sync folders and
// state, theme, then the export and scrub states.
TEST(PageLoads, PushesTheStatesInTheirOrder) {
  Program program;
  run_bridge_program(program, [&](framework::App&, HeadlessPlatform& desktop) {
    open_tab(desktop, "tab-a");
    // Opening the tab has already pushed one set. Only scripts from this index on belong to the
    // page load under test.
    const auto before = desktop.evaluated_scripts("tab-a").size();
    ASSERT_TRUE(desktop.navigate_page("tab-a", "https://www.tessaran.com/app/projects"));
    desktop.run_until_idle();
    const auto scripts = desktop.evaluated_scripts("tab-a");
    std::vector<std::string> order;
    for (std::size_t i = before; i < scripts.size(); ++i) {
      // Each script is filed under the first marker it contains and then left, so it adds at most
      // one entry. Scripts with none of the markers are passed over and may appear anywhere
      // between the pushes.
      for (const char* marker : {"page-load", "setWatchedFolders(", "setDesktopSyncState(", "dv:theme",
                                 "__tessaranDesktopExport", "__tessaranDesktopVideoFrames"}) {
        if (scripts[i].find(marker) != std::string::npos) {
          order.emplace_back(marker);
          break;
        }
      }
    }
    // An exact comparison, so a state that is missing, pushed twice or out of turn fails.
    EXPECT_EQ(order, (std::vector<std::string>{"page-load", "setWatchedFolders(", "setDesktopSyncState(", "dv:theme",
                                               "__tessaranDesktopExport", "__tessaranDesktopVideoFrames"}));
  });
}

}  // namespace
}  // namespace tessaran::bridge
