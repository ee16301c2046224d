// In-page notices: their JSON, delivery into the visible product tab, the page's answers
// and the fallbacks, on the headless desktop with the verdict delay run by the test.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/log_capture.h"
#include "missing_tool.h"
#include "notifications/jobs.h"
#include "notifications/notices.h"
#include "notifications/toasts.h"
#include "notify_fixture.h"

namespace tessaran::notifications {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace testing_support;

// Delivers short notices into a product tab and makes sure that one the page does not confirm
// still reaches the user. A notice gets an id from NoticeRegistry, goes to the tab as a script
// with its JSON, and stays pending under that id while the page answers by web events. A shown or
// declined answer and the verdict delay compete to claim it, and the winner settles whether a
// fallback is sent. The fallback is an event to the shell window or, for a notice that carries
// one, a desktop toast. Answers count only from the tab that got the notice.
TEST(NoticeJson, MembersInOrderOptionalOnesLeftOutTargetsNeverWritten) {
  Notice bare;
  bare.kind = NoticeKind::Link;
  bare.title = "Opened";
  EXPECT_EQ(notice_to_json(1, bare),
            R"({"schema":1,"id":1,"kind":"link","status":"success","title":"Opened","actions":[],"timeoutMs":5000})");

  Notice full;
  full.kind = NoticeKind::Export;
  full.status = NoticeStatus::Error;
  full.title = "Say \"hi\"\n";
  full.group = "download";
  // The second subject replaces the first, so "old" must not appear in the JSON.
  full = notice_with_subject(std::move(full), "old");
  full = notice_with_subject(std::move(full), "clip.mp4");
  full = notice_with_body(std::move(full), "b");
  // The action's id comes from the type of its target: RevealTarget gives "reveal" and
  // FocusTabTarget gives "focus-tab". The page sees the id and label, while the path or tab stays
  // in the program and is looked up when the page sends the action back.
  full = notice_with_action(std::move(full), "Show", RevealTarget{"/secret/clip.mp4"});
  full = notice_with_action(std::move(full), "Open", FocusTabTarget{"tab-1", "https://www.tessaran.com/x"});
  // This is the largest unsigned 64-bit value. A signed conversion would turn it into -1 and a
  // double would round it, so the id must be written as an unsigned integer.
  EXPECT_EQ(notice_to_json(18446744073709551615ull, full),
            R"({"schema":1,"id":18446744073709551615,"kind":"export","status":"error","title":"Say \"hi\"\n",)"
            R"("subject":"clip.mp4","body":"b","group":"download","actions":[{"id":"reveal","label":"Show"},)"
            R"({"id":"focus-tab","label":"Open"}],"timeoutMs":5000})");
  // An empty text takes an earlier subject away.
  EXPECT_FALSE(notice_with_subject(std::move(full), "").subject);
}

TEST(NoticeRegistry, OneClaimWinsAmongRacingAnswers) {
  NoticeRegistry registry;
  for (std::uint64_t id = 1; id <= 50; ++id) {
    (*registry.pending.lock())->push_back(PendingNotice{Notice{}, std::chrono::steady_clock::now(), id, false, "t"});
  }
  // The racers add to this counter at the same time, so it must be atomic. Eight threads try 50
  // ids, 400 claims in all, and exactly 50 may win.
  std::atomic<int> wins{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i) {
    racers.emplace_back([&] {
      for (std::uint64_t id = 1; id <= 50; ++id) wins += claim_notice(&registry, id) ? 1 : 0;
    });
  }
  for (auto& racer : racers) racer.join();
  EXPECT_EQ(wins.load(), 50);
  // An unknown id, a missing registry and a poisoned lock all answer false without throwing. A
  // caller that gets false has not won the notice.
  EXPECT_FALSE(claim_notice(&registry, 51));
  EXPECT_FALSE(claim_notice(nullptr, 1));
  registry.pending.poison_for_test();
  EXPECT_FALSE(claim_notice(&registry, 1));
}

TEST(FillTemplatePlaceholder, EveryOccurrenceInOnePass) {
  struct Case {
    const char* text;
    const char* name;
    const char* value;
    const char* expected;
  };
  // Names match with their case, so "{x}{y} {X}" with x as 1 becomes "1{y} {X}", and an empty
  // value just removes the placeholder. The last case has a value that contains its own
  // placeholder: the inserted text is not searched again, otherwise the filling would never end.
  for (const auto& c : {Case{"{fileName} and {fileName}", "fileName", "a.png", "a.png and a.png"},
                        Case{"no placeholder", "fileName", "x", "no placeholder"}, Case{"[{count}]", "count", "", "[]"},
                        Case{"{x}{y} {X}", "x", "1", "1{y} {X}"}, Case{"{a}", "a", "{a}{a}", "{a}{a}"}}) {
    EXPECT_EQ(fill_template_placeholder(c.text, {c.name, c.value}), c.expected) << c.text;
  }
}

TEST(Notices, WithoutAVisibleTabEveryNoticeFallsBackAtOnce) {
  Program program;
  run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    listen(desktop, kNoticeFallbackEvent);
    main_in_front(app, true);
    // The first flag chooses between download and export, the last one between success and error.
    // A failed file gets neither the reveal action nor a path, as the second payload below shows.
    // With no product tab open there is nobody to wait for, so the fallbacks are sent without any
    // verdict delay.
    build_notice(app, false, "clip.mp4", "/home/u/Downloads/clip.mp4", true);
    build_notice(app, true, "cut.mp4", "/home/u/cut.mp4", false);
    notify_download_started(app, "big.zip");
    notify_link_opened(app, "tab-9", "example.com");
    // The payloads helper gives members in alphabetical order, unlike notice_to_json. The fallback
    // for the shell window carries revealPath, which the JSON for a product page leaves out. Ids
    // run from 1 to 4 in the order of the calls.
    EXPECT_THAT(
        payloads(desktop, kNoticeFallbackEvent),
        ::testing::ElementsAre(
            R"({"actions":[{"id":"reveal","label":"Show in folder"}],"group":"download","id":1,"kind":"download",)"
            R"("revealPath":"/home/u/Downloads/clip.mp4","schema":1,"status":"success","subject":"clip.mp4",)"
            R"("timeoutMs":5000,"title":"Download complete"})",
            R"({"actions":[],"group":"download","id":2,"kind":"export","schema":1,"status":"error",)"
            R"("subject":"cut.mp4","timeoutMs":5000,"title":"Download failed"})",
            R"({"actions":[],"group":"download","id":3,"kind":"download","schema":1,"status":"progress",)"
            R"("subject":"big.zip","timeoutMs":5000,"title":"Downloading"})",
            R"({"actions":[],"id":4,"kind":"link","schema":1,"status":"success",)"
            R"("subject":"example.com","timeoutMs":5000,"title":"Opened in your browser"})"));
    EXPECT_TRUE(desktop.notifications().empty());

    // Behind other windows: a desktop notification, nothing recorded; a start says nothing.
    platform::WindowSpec other;
    other.webview.label = "other";
    ASSERT_TRUE(app.create_window(other));
    // Giving another window the focus puts the main window behind, which switches the same calls
    // from in-page notices to desktop notifications.
    ASSERT_TRUE(app.platform().windows().set_focus("other"));
    build_notice(app, false, "clip.mp4", "/home/u/Downloads/clip.mp4", true);
    build_notice(app, false, "bad.mp4", "/x", false);
    notify_download_started(app, "big.zip");
    auto shown = desktop.notifications();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title, "Download complete");
    EXPECT_EQ(shown[0].body, "clip.mp4");
    EXPECT_EQ(shown[1].title, "Download failed");
    EXPECT_EQ(shown[1].body, "bad.mp4");
    // Still 4: a desktop notification takes no notice id, and the fallback count below has not
    // grown either.
    EXPECT_EQ(app.state<NoticeRegistry>().next_id.load(), 4u);
    EXPECT_EQ(payloads(desktop, kNoticeFallbackEvent).size(), 4u);
  });
}

TEST(Notices, ALinkOpenedNoticeGoesToTheTabThatAskedWithNoGroup) {
  Program program;
  run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    main_in_front(app, true);
    open_tab(desktop, "tab-1");
    open_tab(desktop, "tab-2");
    set_visible_tab(app, "tab-1");
    // The tab may already have run scripts of its own, so the number before the call is compared,
    // not whether the list is empty.
    const auto before = desktop.evaluated_scripts("tab-1").size();
    // The visible tab is tab-1, but the notice must follow the tab named in the call.
    notify_link_opened(app, "tab-2", "example.com");
    desktop.run_until_idle();
    auto scripts = desktop.evaluated_scripts("tab-2");
    ASSERT_FALSE(scripts.empty());
    // The subject is followed directly by the actions, which also shows that neither a body nor a
    // group was written between them.
    EXPECT_THAT(scripts.back(), HasSubstr(R"("kind":"link","status":"success","title":"Opened in your browser",)"
                                          R"("subject":"example.com","actions":[])"));
    EXPECT_THAT(scripts.back(), Not(HasSubstr(R"("group")")));
    EXPECT_EQ(desktop.evaluated_scripts("tab-1").size(), before);
  });
}

TEST(Notices, OnlyTheTabItWentToAnswersAndTheVerdictFallsBackOnce) {
  const log::ScopedLogLevel debug_lines(log::Level::Debug);  // the unknown actions are logged at debug
  Program program;
  ManualDelays delays;
  run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    listen(desktop, kNoticeFallbackEvent);
    listen(desktop, kJobResultOpenEvent);
    main_in_front(app, true);
    open_tab(desktop, "tab-1");
    open_tab(desktop, "tab-2");
    set_visible_tab(app, "tab-1");
    auto fallbacks = [&] { return payloads(desktop, kNoticeFallbackEvent).size(); };

    // 1: the script reaches tab-1; an answer from tab-2 does not count; the verdict falls back.
    build_notice(app, false, "a.png", "/home/u/a.png", true);
    desktop.run_until_idle();
    auto scripts = desktop.evaluated_scripts("tab-1");
    ASSERT_FALSE(scripts.empty());
    EXPECT_THAT(scripts.back(), HasSubstr(R"(const notice = {"schema":1,"id":1,"kind":"download")"));
    EXPECT_THAT(scripts.back(), Not(HasSubstr("__NOTICE_JSON__")));
    EXPECT_THAT(scripts.back(), Not(HasSubstr("/home/u/a.png")));
    EXPECT_EQ(delays.delays(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1200)});
    // The right id from the wrong tab leaves the notice unclaimed, so the verdict after 1200 ms
    // still finds it open and sends the fallback.
    send_web_event(desktop, "tab-2", "notification-shown", R"({"id":1})");
    delays.run_all();
    EXPECT_EQ(fallbacks(), 1u);

    // 2: shown in time: no fallback, and a later decline changes nothing.
    build_notice(app, false, "b.png", "/home/u/b.png", true);
    // A string, a negative number, a fraction and a null payload are no valid ids. If one of them
    // were read as 2, the decline would send a fallback at once and the count would rise to 2.
    for (const char* payload : {R"({"id":"2"})", R"({"id":-2})", R"({"id":2.5})", "null"}) {
      send_web_event(desktop, "tab-1", "notification-declined", payload);
    }
    EXPECT_EQ(fallbacks(), 1u);
    // The shown answer claims notice 2. The decline and the verdict that follow both lose the
    // claim, so neither sends a fallback.
    send_web_event(desktop, "tab-1", "notification-shown", R"({"id":2})");
    send_web_event(desktop, "tab-1", "notification-declined", R"({"id":2})");
    delays.run_all();
    EXPECT_EQ(fallbacks(), 1u);

    // 3: declined: the fallback at once, and the verdict does not repeat it.
    const auto downloaded = program.home.root() / "Downloads" / "c.png";
    std::filesystem::create_directories(downloaded.parent_path());
    // The file must really exist, because the reveal further down checks for it. The temporary
    // stream closes at the end of this statement, so the content is written before the notice is
    // built.
    std::ofstream(downloaded) << "c";
    build_notice(app, false, "c.png", downloaded.string(), true);
    send_web_event(desktop, "tab-1", "notification-declined", R"({"id":3})");
    EXPECT_EQ(fallbacks(), 2u);
    delays.run_all();
    EXPECT_EQ(fallbacks(), 2u);

    // The page's actions: reveal the file (the downloads' reveal, with its checks), or an
    // unknown one logged.
    send_web_event(desktop, "tab-1", "notification-action", R"({"id":3,"action":"reveal"})");
    // The reveal may finish after the event call has returned, so the test waits for the path to
    // appear.
    EXPECT_TRUE(desktop.wait_until([&] { return !desktop.revealed_paths().empty(); }));
    EXPECT_EQ(desktop.revealed_paths(), std::vector<std::filesystem::path>{downloaded});
    // Notice 2 points to b.png, which was never created, so its reveal ends in the logged error.
    send_web_event(desktop, "tab-1", "notification-action", R"({"id":2,"action":"reveal"})");
    EXPECT_THAT(program.log_text(),
                HasSubstr("notice[2]: could not reveal the file: The downloaded file no longer exists"));
    // Notice 3 offers just "reveal". An action id must belong to the notice it names, even when
    // other notices know it.
    send_web_event(desktop, "tab-1", "notification-action", R"({"id":3,"action":"focus-tab"})");
    EXPECT_THAT(program.log_text(), HasSubstr("notice[3]: unknown action focus-tab"));

    // A job notice's focus-tab opens the job; its fallback is the job's toast.
    Notice job;
    job.kind = NoticeKind::Job;
    job.title = "Render done";
    job = notice_with_action(std::move(job), "Open", FocusTabTarget{"tab-2", "https://www.tessaran.com/app/r/1"});
    // The last value is the sound flag: false here makes the toast silent, as checked below.
    job.fallback_toast = NoticeToast{"Render done", "", "tab-2", "https://www.tessaran.com/app/r/1", false};
    deliver_notice_script(app, job);
    // Acting on a notice does not count as showing it. No shown answer was sent for notice 4, so
    // the verdict still falls back, and the toast replaces the event: the fallback count stays at
    // 2.
    send_web_event(desktop, "tab-1", "notification-action", R"({"id":4,"action":"focus-tab"})");
    auto opens = desktop.delivered_events("main", std::string(kJobResultOpenEvent));
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0]["payload"]["tabId"], "tab-2");
    EXPECT_EQ(opens[0]["payload"]["url"], "https://www.tessaran.com/app/r/1");
    delays.run_all();
    auto toasts = desktop.notifications();
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].title, "Render done");
    EXPECT_TRUE(toasts[0].silent);
    EXPECT_EQ(toasts[0].extra.dump(), R"({"tabId":"tab-2","url":"https://www.tessaran.com/app/r/1"})");
    EXPECT_EQ(fallbacks(), 2u);

    // Seventeen more: the first of them is gone, so its action is unknown; a dismissal removes one.
    for (int i = 0; i < 17; ++i) build_notice(app, false, "d.png", "/home/u/d.png", true);
    send_web_event(desktop, "tab-1", "notification-action", R"({"id":5,"action":"reveal"})");
    EXPECT_THAT(program.log_text(), HasSubstr("notice[5]: unknown action reveal"));
    EXPECT_EQ((*app.state<NoticeRegistry>().pending.lock())->size(), 16u);
    // A dismissal is bound to the receiving tab as well: the one from tab-2 changes nothing, and
    // the same id from tab-1 brings 16 down to 15.
    send_web_event(desktop, "tab-2", "notification-dismissed", R"({"id":21})");
    EXPECT_EQ((*app.state<NoticeRegistry>().pending.lock())->size(), 16u);
    send_web_event(desktop, "tab-1", "notification-dismissed", R"({"id":21})");
    EXPECT_EQ((*app.state<NoticeRegistry>().pending.lock())->size(), 15u);
  });
}

// The delivery script as the tab got it, run in Node with a stand-in window: the page's
// receiver gets the notice; without one, the page declines it through the event bridge.
TEST(Notices, TheDeliveryScriptHandsTheNoticeToThePageOrDeclinesIt) {
  if (std::system("node --version > /dev/null 2>&1") != 0) TESSARAN_SKIP_MISSING_TOOL("node is not installed");
  Program program;
  ManualDelays delays;
  std::string script;
  run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    main_in_front(app, true);
    open_tab(desktop, "tab-1");
    set_visible_tab(app, "tab-1");
    // The quotes and the closing script tag in the name test that the JSON put into the script
    // stays valid JavaScript and arrives unchanged.
    build_notice(app, false, "a \"quoted\" </script> name.png", "/home/u/a.png", true);
    desktop.run_until_idle();
    // Copied out of the callback, because the script is used after the program has ended.
    script = desktop.evaluated_scripts("tab-1").back();
  });
  const auto folder = program.home.root();
  // The script is written twice into one file: first with no receiver on the window, which must
  // give the declined event, then after a receiver is set, which must give the call. As both
  // copies share a file, the script has to keep its own "const notice" out of the top scope, or
  // the second would be a redeclaration error.
  std::ofstream(folder / "run.js") << "const calls = [];\nconst events = [];\n"
                                      "globalThis.CustomEvent = class { constructor(type, init) { this.type = type; "
                                      "this.detail = init.detail; } };\n"
                                      "globalThis.window = { dispatchEvent: (e) => events.push({ type: e.type, detail: "
                                      "e.detail }) };\n"
                                   << script << "\nwindow.__tessaranDesktopNotifications = { deliver: (n) => "
                                   << "calls.push(n) };\n"
                                   << script << "\nconsole.log(JSON.stringify({ calls, events }));\n";
  const std::string command = "node '" + (folder / "run.js").string() + "' > '" + (folder / "out.json").string() + "'";
  const int status = std::system(command.c_str());
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is asked first.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(folder / "out.json");
  const auto out = Json::parse(in);
  ASSERT_EQ(out["events"].size(), 1u);
  EXPECT_EQ(out["events"][0].dump(),
            R"({"type":"tessaran-desktop-event","detail":{"name":"notification-declined","payload":{"id":1}}})");
  ASSERT_EQ(out["calls"].size(), 1u);
  EXPECT_EQ(out["calls"][0]["subject"], "a \"quoted\" </script> name.png");
  EXPECT_EQ(out["calls"][0]["actions"][0]["id"], "reveal");
}

// The same script in Chromium on a product page: the receiver gets the notice; with no
// receiver, or one without `deliver`, the page's own listener sees the declined event.
TEST(Notices, TheDeliveryScriptRunsInChromium) {
  const std::string source = TESSARAN_SOURCE_DIR;
  if (!std::filesystem::exists("/usr/bin/chromium") ||
      !std::filesystem::exists(source + "/frontend/node_modules/playwright-core")) {
    TESSARAN_SKIP_MISSING_TOOL("Chromium or playwright-core is not installed (scripts/bootstrap installs both)");
  }
  Program program;
  ManualDelays delays;
  const std::string subject = "a \"quoted\" </script> name.png";
  std::string script;
  run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    main_in_front(app, true);
    open_tab(desktop, "tab-1");
    set_visible_tab(app, "tab-1");
    build_notice(app, false, subject, "/home/u/a.png", true);
    desktop.run_until_idle();
    script = desktop.evaluated_scripts("tab-1").back();
  });
  const auto folder = program.home.root();
  // Script and subject travel in a JSON file, so their quotes never meet the shell; the command
  // line holds just quoted paths.
  std::ofstream(folder / "input.json") << Json{{"script", script}, {"subject", subject}}.dump();
  // Error output goes into the same file as normal output, so that a failing run explains itself
  // in the message of the last check.
  const std::string command = "node '" + source + "/tests/notifications/chromium/notice_delivery.mjs' '" + source +
                              "/frontend' '" + (folder / "input.json").string() + "' > '" +
                              (folder / "out.txt").string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(folder / "out.txt");
  std::ostringstream output_read;
  output_read << in.rdbuf();
  const std::string output = std::move(output_read).str();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

}  // namespace
}  // namespace tessaran::notifications
