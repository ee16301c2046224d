// Pending job-result opens: the capped queue, its JSON, and the roads that queue an open.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../app/program_fixture.h"
#include "app/deep_links.h"
#include "app/run.h"
#include "notifications/job_result_open.h"
#include "notifications/notification_state.h"

namespace tessaran::notifications {
namespace {

using Json = nlohmann::ordered_json;

// Checks the queue in which job-result opens wait for the main window's page, first on a bare
// PendingJobResultOpens and then through a running headless program. Deep links and notification
// actions put opens in and also send the event. Taking the queue hands over its whole content as a
// JSON array and leaves it empty, so a second take answers "[]". The program tests work inside the
// run_app callback and end it with app.exit(0), after which the checks below run_app are reached.
TEST(JobResultOpens, SeventeenOpensKeepTheNewestSixteenOldestFirst) {
  PendingJobResultOpens pending;
  EXPECT_EQ(take_pending_job_result_opens_json(pending), "[]");
  // Sixteen fit, so queuing "17" pushes out "1" and the front becomes "2".
  for (int i = 1; i <= 17; ++i) queue_job_result_open(pending, {std::to_string(i), "tab-a", ""});
  auto taken = Json::parse(take_pending_job_result_opens_json(pending));
  ASSERT_EQ(taken.size(), 16u);
  EXPECT_EQ(taken.front()["id"], "2");
  EXPECT_EQ(taken.back()["id"], "17");
  EXPECT_EQ(take_pending_job_result_opens_json(pending), "[]");
}

TEST(JobResultOpens, JsonIsCompactInKeyOrderAndEscaped) {
  std::string out;
  // Comparing raw text fixes the key order and the absence of blanks, which a parsed comparison
  // would miss. An empty url is written as "" and not left out.
  job_result_open_json({"i", "tab-\"x\\", ""}, out);
  EXPECT_EQ(out, R"({"id":"i","tabId":"tab-\"x\\","url":""})");
  auto arguments = job_result_open_payload(kJobResultOpenEvent, {"i", "tab-b", "https://www.tessaran.com/r/1"});
  ASSERT_TRUE(arguments);
  EXPECT_EQ(arguments->event, "tessaran://job-result-open");
  EXPECT_EQ(Json::parse(arguments->payload_json)["url"], "https://www.tessaran.com/r/1");
}

TEST(JobResultOpens, DeepLinksAndClicksQueueAndEmitOneOpenEach) {
  app::testing_support::Program program;
  bool checked = false;
  app::run_app(program.options({}, [&](framework::App& app, app::testing_support::HeadlessPlatform& desktop) {
    ASSERT_TRUE(desktop.call("main", "plugin:event|listen", {{"event", std::string(kJobResultOpenEvent)}}).ok);
    EXPECT_EQ(desktop.call("main", "take_pending_job_result_opens").json_text, "[]");
    app::handle_deep_link_urls(app,
                               {"tessaran://job-result?tabId=tab-1&url=https%3A%2F%2Fwww.tessaran.com%2Fapp%2Fr%2F9",
                                // Not a product tab's label: nothing is opened.
                                "tessaran://job-result?tabId=preferences"});
    // The preferences link queued nothing, so this action makes the second entry; having no url,
    // it gives an empty string.
    app::handle_notification_action(app, Json{{"extra", {{"tabId", "tab-2"}}}});
    auto pending = Json::parse(desktop.call("main", "take_pending_job_result_opens").json_text);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0]["tabId"], "tab-1");
    EXPECT_EQ(pending[0]["url"], "https://www.tessaran.com/app/r/9");
    EXPECT_EQ(pending[0]["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(pending[1]["tabId"], "tab-2");
    EXPECT_EQ(pending[1]["url"], "");
    EXPECT_NE(pending[0]["id"], pending[1]["id"]);
    // An open is both queued and sent as an event, so two opens give two events even though the
    // queue has already been taken.
    auto events = desktop.delivered_events("main", std::string(kJobResultOpenEvent));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(desktop.call("main", "take_pending_job_result_opens").json_text, "[]");
    checked = true;
    app.exit(0);
  }));
  // A failed ASSERT leaves just the callback, so this flag shows that its body ran to the end.
  EXPECT_TRUE(checked);
}

TEST(NotificationReadiness, AnswersTheFixedRecordAtOnce) {
  app::testing_support::Program program;
  std::vector<std::string> answers;
  app::run_app(program.options({}, [&](framework::App& app, app::testing_support::HeadlessPlatform& desktop) {
    answers.push_back(desktop.call("main", "get_notification_readiness").json_text);
    answers.push_back(desktop.call("main", "get_notification_readiness", {{"ignored", 1}}).json_text);
    app.exit(0);
  }));
  for (const auto& answer : answers) {
    EXPECT_EQ(answer, R"({"authorized":true,"alertEnabled":true,"determined":true,"readable":false})");
  }
  // The loop above passes on an empty list, so the count is checked too.
  EXPECT_EQ(answers.size(), 2u);
}

}  // namespace
}  // namespace tessaran::notifications
