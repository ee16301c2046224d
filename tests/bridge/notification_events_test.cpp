// The bridge's frame-scrubbing and notice events, and the log export's folder choice, on
// the headless desktop.

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/url/form_urlencoded.h"
#include "bridge/bridge.h"
#include "bridge/notification_events.h"
#include "bridge/outside.h"
#include "program_fixture.h"
#include "tabs/bridge_token.h"
#include "video/scrub_state.h"

namespace tessaran::bridge {
namespace {

using app::testing_support::HeadlessPlatform;
using app::testing_support::open_tab;
using app::testing_support::Program;
using ::testing::HasSubstr;
using json = nlohmann::json;

// The reset runs after run_program has returned, so bridge neighbours changed by one test do not
// carry over into the next. A test that called run_program directly would skip that step.
void run_bridge_program(Program& program, const std::function<void(framework::App&, HeadlessPlatform&)>& body) {
  app::testing_support::run_program(program, body);
  reset_bridge_neighbours_for_test();
}

// Delivers an event as a navigation of the labelled tab. Form encoding carries the quotes and
// braces of the JSON payload through the query, and the token is added because a message without
// it is not accepted. The navigation itself must come back false: the URL is a message, not a page
// to load.
void send(HeadlessPlatform& desktop, const std::string& label, std::string_view name, std::string_view payload) {
  const std::string url = "tessaran-web-event://emit?" +
                          form_urlencoded_serialize({{"name", std::string(name)}, {"payload", std::string(payload)}}) +
                          "&bridge=" + tabs::bridge_token();
  EXPECT_FALSE(desktop.request_navigation(label, url, true));
}

TEST(NoticeAnswerId, OnlyANonNegativeInteger) {
  using ordered = nlohmann::ordered_json;
  EXPECT_EQ(notice_answer_id(ordered::parse(R"({"id":7})")), 7u);
  EXPECT_EQ(notice_answer_id(ordered::parse(R"({"id":0})")), 0u);
  // Rejected input gives an empty optional rather than 0, since 0 is itself a valid id.
  for (const char* text : {R"({"id":-1})", R"({"id":1.5})", R"({"id":"7"})", R"({"id":null})", "[7]", "7", "{}"}) {
    EXPECT_EQ(notice_answer_id(ordered::parse(text)), std::nullopt) << text;
  }
}

TEST(VideoFramesEvents, ARefusedOpenAndACloseReachTheScrubEngine) {
  Program program;
  run_bridge_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    open_tab(desktop, "tab-a");
    // A host outside the admitted media hosts never starts a session.
    send(desktop, "tab-a", "video-frames-open", R"({"id":"scrub-0002","url":"https://evil.test/a.mp4"})");
    send(desktop, "tab-a", "video-frames-seek", R"({"id":"short","frame":1})");
    EXPECT_THAT(program.log_text(), HasSubstr("scrub: video-frames-seek without a usable id"));
    // The refused open is a failed session the page can see.
    auto sessions = video::scrub_sessions_snapshot(app.state<video::ScrubEngine>()).sessions;
    // This has to be an assertion that stops the test: the lookup by key on the next line would
    // otherwise insert a default session and compare against that.
    ASSERT_TRUE(sessions.contains("scrub-0002"));
    EXPECT_EQ(sessions["scrub-0002"].code, video::ScrubCode::bad_payload);
    // Earlier events may already have pushed scripts to the tab, so the close is judged by growth
    // over this count.
    const auto pushes_before = desktop.evaluated_scripts("tab-a").size();
    send(desktop, "tab-a", "video-frames-close", R"({"id":"scrub-0002"})");
    // Lets queued work finish before the scripts are counted again.
    desktop.run_until_idle();
    EXPECT_GT(desktop.evaluated_scripts("tab-a").size(), pushes_before);
  });
}

}  // namespace
}  // namespace tessaran::bridge
