// Finished jobs reported by pages: cleaning, the decision table, grouping, the 60 s
// dedupe, the badge on the main window and the tray, and the tray's open.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/deep_links.h"
#include "config/context.h"
#include "fake_clock.h"
#include "notifications/badge.h"
#include "notifications/jobs.h"
#include "notifications/notices.h"
#include "notify_fixture.h"
#include "tabs/desktop_state.h"

namespace tessaran::notifications {
namespace {

using ::testing::HasSubstr;
using namespace testing_support;

// Follows a finished job from the page's report to the user. A web event is cleaned and checked,
// reports of the same job are grouped behind a short delay, and notify_job_finished then chooses
// between silence, an in-page notice and a desktop toast. JobNotificationState holds what these
// steps share: the completion requests, the finished jobs and the unread count that drives the
// badge. Opening a job result by any road tested here empties the finished jobs and sets the count
// back to zero. The tests drive the headless desktop and read that state directly.
TEST(CleanPayloadText, ControlCharactersGoTheLimitCutsThenWhiteSpaceIsTrimmed) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // The third case fixes the order of the steps: the cut to 120 leaves 10 blanks and 110 x, and
  // trimming then leaves 110. Trimming first would have kept 120. Control characters are removed,
  // not replaced by a blank, so "a\nb" becomes "ab". In the last case é takes two bytes in UTF-8,
  // so a limit of 2 counted in bytes would have lost the t.
  const Case cases[] = {
      {"a\nb", 240, "ab"},
      {" \t\r\n ", 120, ""},
      {std::string(10, ' ') + std::string(130, 'x'), 120, std::string(110, 'x')},
      {std::string(130, 'y'), 120, std::string(120, 'y')},
      {"\u00a0\u3000job\u2028", 128, "job"},  // Unicode white space
      {"x\u0085y\u009f\u007fz", 10, "xyz"},   // C1 controls
      {"\u00e9t\u00e9", 2, "\u00e9t"},        // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(clean_payload_text(c.text, c.limit), c.expected) << c.text;
}

TEST(CleanJobImage, ControlsGoThenTrimmedAndAnAddressOverTheLimitIsNone) {
  // The part before the filler has 20 characters, so 2028 more give exactly 2048, the longest
  // address accepted; one more "b" gives 2049 and no image. Length is measured after trimming.
  // Unlike a title, an address cannot be shortened, because the cut text would name something
  // else.
  const std::string long_address = "https://cdn.example/" + std::string(2028, 'a');  // 2048 characters
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {" https://cdn.example/a.png\n", "https://cdn.example/a.png"},
      {"https://cdn.ex\u0007ample/b.png", "https://cdn.example/b.png"},
      {" \t ", std::nullopt},
      {std::string(10, ' ') + long_address + "\u3000", long_address},  // blanks do not count
      {long_address + "b", std::nullopt},                              // too long: none, not cut
  };
  for (const auto& c : cases) EXPECT_EQ(clean_job_image(c.text), c.expected) << c.text.substr(0, 40);
}

TEST(JobMediaKind, NamesAndTheOneMemberObjectForm) {
  struct Case {
    const char* json;
    NotificationMediaKind expected;
  };
  // A kind is either a plain name, matched with its case, or an object whose single member has
  // that name and the value null. A member with another value, no member or two members give
  // Other, as does a missing value, passed as nullptr below.
  for (const auto& c :
       {Case{R"("video")", NotificationMediaKind::Video}, Case{R"({"audio":null})", NotificationMediaKind::Audio},
        Case{R"({"video":1})", NotificationMediaKind::Other}, Case{R"("Video")", NotificationMediaKind::Other},
        Case{"{}", NotificationMediaKind::Other},
        Case{R"({"image":null,"video":null})", NotificationMediaKind::Other}}) {
    const auto value = Json::parse(c.json);
    EXPECT_EQ(parse_job_media_kind(&value), c.expected) << c.json;
  }
  EXPECT_EQ(parse_job_media_kind(nullptr), NotificationMediaKind::Other);
  // Scheme and host are not case-sensitive in a URL, so they come back in lower case while the
  // path is kept. Another host, text that does not parse, a user and password, or an explicit
  // other port give no URL at all.
  EXPECT_EQ(normalize_product_url("HTTPS://WWW.TESSARAN.COM/app/r/1"), "https://www.tessaran.com/app/r/1");
  EXPECT_EQ(normalize_product_url("https://evil.test/app"), std::nullopt);
  EXPECT_EQ(normalize_product_url("not a url"), std::nullopt);
  EXPECT_EQ(normalize_product_url("https://u:p@www.tessaran.com/app"), std::nullopt);
  EXPECT_EQ(normalize_product_url("https://www.tessaran.com:8443/app"), std::nullopt);
}

// Makes jobs that share one id and the kind Image. The shared id does not hold back direct calls
// of notify_job_finished, since the minute's dedupe belongs to the web-event path before it. Tests
// that switch notify_all must do so for Image to affect these jobs.
JobNotification job_named(std::string title) {
  JobNotification job;
  job.title = std::move(title);
  job.job_id = "job-1";
  job.media_kind = NotificationMediaKind::Image;
  return job;
}

// Walks through the choice in one program, so the counts add up from step to step and the steps
// cannot be reordered without new numbers. The inputs are whether the main window is in front,
// which tab is visible, notify_all for the job's kind and the completed preference.
TEST(JobsFinished, TheDecisionTable) {
  Program program;
  ManualDelays delays;
  run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    auto& state = app.state<JobNotificationState>();
    open_tab(desktop, "tab-1");
    set_visible_tab(app, "tab-1");
    auto finished = [&] { return (*state.finished_jobs.lock())->size(); };
    // The id counter starts at 0 and rises by one for a notice, so it serves as the number of
    // in-page notices made so far.
    auto notices = [&] { return app.state<NoticeRegistry>().next_id.load(); };

    // In front, on the job's tab: nothing at all.
    main_in_front(app, true);
    notify_job_finished(app, "tab-1", job_named("a"), std::nullopt);
    EXPECT_EQ(finished(), 0u);
    EXPECT_EQ(notices(), 0u);
    // The same with notifyAll for images: an in-page notice.
    set_preferences(app, [](Preferences& p) { p.types[NotificationMediaKind::Image].notify_all = true; });
    notify_job_finished(app, "tab-1", job_named("b"), std::nullopt);
    EXPECT_EQ(finished(), 1u);
    EXPECT_EQ(notices(), 1u);
    // In front, another tab: an in-page notice.
    set_preferences(app, [](Preferences& p) { p.types[NotificationMediaKind::Image].notify_all = false; });
    // The job's tab differs from the visible tab-1, which is enough for a notice without
    // notify_all. The job joins the finished jobs, yet the unread count stays 0: that count
    // belongs to jobs announced by a toast.
    notify_job_finished(app, "tab-9", job_named("c"), "https://www.tessaran.com/app/r/3");
    EXPECT_EQ(finished(), 2u);
    EXPECT_EQ(notices(), 2u);
    EXPECT_TRUE(desktop.notifications().empty());
    EXPECT_EQ(state.unread_count, 0u);
    // Behind: a toast, the count and the badge.
    main_in_front(app, false);
    // The tab is the visible one again, but with the window behind that no longer silences the
    // job. The notice count stays at 2 because the toast takes the notice's place.
    notify_job_finished(app, "tab-1", job_named("d"), "https://www.tessaran.com/app/r/4");
    EXPECT_EQ(finished(), 3u);
    EXPECT_EQ(notices(), 2u);
    auto toasts = desktop.notifications();
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].title, "d");
    EXPECT_EQ(toasts[0].action_label, "Open");
    EXPECT_FALSE(toasts[0].silent);  // the default sound is the desktop's own
    EXPECT_EQ(toasts[0].extra.dump(), R"({"tabId":"tab-1","url":"https://www.tessaran.com/app/r/4"})");
    EXPECT_EQ(state.unread_count, 1u);
    EXPECT_EQ(desktop.badge(), 1);
    // A preference switched off: nothing.
    set_preferences(app, [](Preferences& p) { p.completed = false; });
    notify_job_finished(app, "tab-1", job_named("e"), std::nullopt);
    EXPECT_EQ(desktop.notifications().size(), 1u);
    // The toast's click takes the application core's path: the open, then the badge is cleared.
    listen(desktop, kJobResultOpenEvent);
    // The click carries just the toast's extra object, so the tab and URL to open must be in
    // there. The loop has to run until idle before the results are read.
    desktop.click_notification(toasts[0].extra);
    desktop.run_until_idle();
    EXPECT_EQ(desktop.delivered_events("main", std::string(kJobResultOpenEvent)).size(), 1u);
    EXPECT_EQ(state.unread_count, 0u);
    EXPECT_EQ(desktop.badge(), std::nullopt);
    // Opening one job drops all three finished jobs, including the two that were shown as in-page
    // notices.
    EXPECT_EQ(finished(), 0u);
  });
}

// Each road back from a job-result toast opens the job once and takes the badge away: the
// toast's click, its launch URL as a deep link, and a notification action in either key form.
TEST(JobsFinished, EveryRoadBackFromAToastOpensTheJobAndClearsTheBadge) {
  Program program;
  ManualDelays delays;
  run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    auto& state = app.state<JobNotificationState>();
    open_tab(desktop, "tab-1");
    set_visible_tab(app, "tab-1");
    listen(desktop, kJobResultOpenEvent);
    // The toast click reads the newest toast when it is called, not when the list is built, since
    // no toast exists yet at this point.
    const std::vector<std::pair<std::string, std::function<void()>>> roads = {
        {"toast click", [&] { desktop.click_notification(desktop.notifications().back().extra); }},
        {"deep link",
         [&] {
           app::handle_deep_link_urls(
               app, {"tessaran://job-result?tabId=tab-1&url=https%3A%2F%2Fwww.tessaran.com%2Fapp%2Fr%2F1"});
         }},
        {"action with tabId",
         [&] {
           app::handle_notification_action(app, Json{{"extra", {{"tabId", "tab-1"}}}});
         }},
        {"action with tab_id",
         [&] {
           app::handle_notification_action(app, Json{{"tab_id", "tab-1"}});
         }},
    };
    std::size_t opens = 0;
    for (const auto& [road, take] : roads) {
      // Each road brings the main window forward; the next job finishes with it behind again.
      main_in_front(app, false);
      // Two jobs finish per round, so the badge shows 2 and the checks below prove that opening
      // one result clears both.
      notify_job_finished(app, "tab-1", job_named(road), "https://www.tessaran.com/app/r/1");
      notify_job_finished(app, "tab-1", job_named(road + " 2"), "https://www.tessaran.com/app/r/2");
      ASSERT_EQ(desktop.badge(), 2) << road;
      take();
      desktop.run_until_idle();
      // Delivered events pile up over the rounds, so the expected total rises by one per road: 1,
      // 2, 3, 4. The second finished job of a round causes no open of its own.
      EXPECT_EQ(desktop.delivered_events("main", std::string(kJobResultOpenEvent)).size(), ++opens) << road;
      EXPECT_EQ(state.unread_count, 0u) << road;
      EXPECT_TRUE((*state.finished_jobs.lock())->empty()) << road;
      EXPECT_EQ(desktop.badge(), std::nullopt) << road;
    }
  });
}

TEST(JobsFinished, OneAnnouncementPerJobToTheTabThatAskedAndNoneAgainWithinAMinute) {
  Program program;
  // The fake clock drives the sixty-second dedupe, while ManualDelays holds the grouping delay
  // until run_all. The two are separate: advancing the clock does not run a delay.
  tessaran::testing::FakeClock clock;
  ManualDelays delays;
  run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    open_tab(desktop, "tab-a");
    open_tab(desktop, "tab-b");
    main_in_front(app, false);
    // The title needs cleaning: without the line break and outer blanks it reads "Render done".
    // The creationType uses the object form for Image, the kind whose notify_all is switched on
    // further down.
    const std::string done =
        R"({"status":"done","title":" Render\n done ","body":"4 images","url":"https://www.tessaran.com/app/r/7",)"
        R"("id":"job-7","creationType":{"image":null}})";
    // Not asked for and no notifyAll: ignored.
    send_web_event(desktop, "tab-a", "job-complete", done);
    EXPECT_TRUE(delays.delays().empty());

    // The request comes from tab-b, but tab-a reports the job first. Both reports fall into one
    // 400 ms delay, and the single toast names tab-b, the tab that asked. The request is used up
    // by this announcement.
    send_web_event(desktop, "tab-b", "notify-on-completion", R"({"id":"job-7"})");
    send_web_event(desktop, "tab-a", "job-complete", done);
    send_web_event(desktop, "tab-b", "job-complete", done);
    EXPECT_EQ(delays.delays(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(400)});
    delays.run_all();
    auto toasts = desktop.notifications();
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].title, "Render done");
    EXPECT_EQ(toasts[0].body, "4 images");
    EXPECT_EQ(toasts[0].extra["tabId"], "tab-b");
    EXPECT_TRUE((*app.state<JobNotificationState>().completion_requests.lock())->empty());

    // Ten seconds later: ignored. Sixty-one seconds later, with notifyAll: announced again.
    set_preferences(app, [](Preferences& p) { p.types[NotificationMediaKind::Image].notify_all = true; });
    clock.advance(std::chrono::seconds(10));
    send_web_event(desktop, "tab-a", "job-complete", done);
    EXPECT_TRUE(delays.delays().empty());
    // This makes 61 seconds since the announcement but only 51 since the ignored report. That the
    // job is announced again shows that an ignored repeat does not start the minute anew.
    clock.advance(std::chrono::seconds(51));
    send_web_event(desktop, "tab-a", "job-complete", done);
    delays.run_all();
    ASSERT_EQ(desktop.notifications().size(), 2u);
    // The earlier request is gone, so this announcement rests on notify_all and names the
    // reporting tab.
    EXPECT_EQ(desktop.notifications()[1].extra["tabId"], "tab-a");
    EXPECT_EQ(app.state<JobNotificationState>().unread_count, 2u);
    EXPECT_NE(desktop.tray_icon("tessaran-tray"), std::nullopt);  // the program's tray shows the badge
  });
}

TEST(JobsFinished, ReportsThatDoNotFitAreIgnored) {
  Program program;
  ManualDelays delays;
  run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    open_tab(desktop, "tab-a");
    set_preferences(app, [](Preferences& p) {
      // With notify_all on for all kinds, a missing completion request cannot be the reason for
      // the silence checked below. The failed preference is off for the one report with that
      // status.
      for (auto& [kind, type] : p.types) type.notify_all = true;
      p.failed = false;
    });
    // A URL that is empty, blank after cleaning or not a string rejects the whole report; it is
    // not merely dropped. The same holds for a title that is empty after cleaning or not a string,
    // a missing id, the status canceled and a payload that is not an object.
    for (const char* payload :
         {R"({"status":"canceled","title":"t","id":"j1"})", R"({"status":"done","title":" \u0001 ","id":"j1"})",
          R"({"status":"done","title":"t","url":"","id":"j1"})",
          R"({"status":"done","title":"t","url":" \u0002","id":"j1"})",
          R"({"status":"done","title":"t","url":5,"id":"j1"})", R"({"status":"done","title":"t"})",
          R"({"status":"failed","title":"t","id":"j1"})", R"(["done"])", R"({"status":"done","title":7,"id":"j1"})"}) {
      send_web_event(desktop, "tab-a", "job-complete", payload);
    }
    EXPECT_TRUE(delays.delays().empty());
    // A null URL is no URL; the event is still forwarded to the shell window.
    listen(desktop, "tessaran://web-event");
    // This report reuses the id j1 and is still accepted, so the rejected reports above did not
    // start the dedupe minute for that id.
    send_web_event(desktop, "tab-a", "job-complete", R"({"status":"done","title":"t","url":null,"id":"j1"})");
    EXPECT_EQ(delays.delays().size(), 1u);
    EXPECT_EQ(payloads(desktop, "tessaran://web-event").size(), 1u);
  });
}

TEST(JobBadge, CountTooltipAndBadgedIconsFollowTheUnreadCount) {
  Program program;
  run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    ASSERT_TRUE(desktop.tray("tessaran-tray"));  // made by setup
    auto& state = app.state<JobNotificationState>();
    const auto plain = config::default_window_icon();
    ASSERT_TRUE(desktop.window("main")->icon);
    // Copied before the first badge is drawn, because update_job_badge replaces the window's icon
    // and this copy is what must come back at the end.
    const auto own = *desktop.window("main")->icon;  // as the window was made
    // 150 unread jobs are shown as 99 on the badge, in the tooltip and in the drawn dot; the state
    // keeps the true number.
    state.unread_count = 150;
    update_job_badge(app);
    EXPECT_EQ(desktop.badge(), 99);
    EXPECT_EQ(desktop.tray("tessaran-tray")->tooltip, "99 ready");
    // The expected picture starts from the default window icon, not from the window's own, and
    // gets the dot as a 16 by 16 picture. Window and tray must both match it byte for byte.
    platform::Bytes badged(plain.rgba.begin(), plain.rgba.end());
    draw_badge_dot(badged.data(), badged.size(), 16, 16, 99);
    ASSERT_TRUE(desktop.window("main")->icon);
    EXPECT_EQ(desktop.window("main")->icon->rgba, badged);
    ASSERT_TRUE(desktop.tray_icon("tessaran-tray"));
    EXPECT_EQ(desktop.tray_icon("tessaran-tray")->rgba, badged);

    // The tray's open takes the newest finished job, then clears everything.
    listen(desktop, kJobResultOpenEvent);
    (*state.finished_jobs.lock())->push_back({"tab-1", std::nullopt});
    (*state.finished_jobs.lock())->push_back({"tab-2", "https://www.tessaran.com/app/r/2"});
    // Finished jobs are added at the back, so the newest is the last one, tab-2. Taking works here
    // because the unread count is still 150; open_job_result then resets the count, badge, tooltip
    // and icon.
    auto newest = take_newest_job_result(app);
    ASSERT_TRUE(newest);
    open_job_result(app, *newest);
    auto opens = desktop.delivered_events("main", std::string(kJobResultOpenEvent));
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0]["payload"]["tabId"], "tab-2");
    EXPECT_EQ(state.unread_count, 0u);
    EXPECT_EQ(desktop.badge(), std::nullopt);
    EXPECT_EQ(desktop.tray("tessaran-tray")->tooltip, tabs::app_product_name());
    // No unread job: the window has its own icon again, not the small badge base.
    EXPECT_EQ(desktop.window("main")->icon->rgba, own.rgba);
    EXPECT_EQ(desktop.window("main")->icon->width, own.width);
    // Nothing unread: the tray's open takes nothing.
    (*state.finished_jobs.lock())->push_back({"tab-3", std::nullopt});
    // The list holds tab-3, but the unread count is 0, and the count decides. A job that was shown
    // just as an in-page notice is therefore not opened from the tray.
    EXPECT_FALSE(take_newest_job_result(app));
  });
}

}  // namespace
}  // namespace tessaran::notifications
