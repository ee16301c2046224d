// The diagnostics report: built through the crash client's capture, staged in the
// outbox, posted to the stand-in's crash-report host, and queued when the service
// cannot take it now; and the command through the real command table.

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../app/program_fixture.h"
#include "app/run.h"
#include "base/log/log_capture.h"
#include "fake_clock.h"
#include "feedback/delivery.h"
#include "feedback/outbox.h"
#include "feedback/report.h"
#include "feedback_fixture.h"
#include "temp_home.h"

namespace tessaran::feedback {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ProductServer;
using testing::Reply;
using namespace testing_support;
namespace stdfs = std::filesystem;

// Follows one report from text to receipt: it is built, staged as a file in the outbox and posted,
// and the answer then decides whether that file is removed, renamed for the outbox thread or left
// staged. Each test gets its own server, bound client, temporary folders and recording clock from
// this fixture. The outbox thread outlives the call that asks for it and uses all of these, so the
// fixture waits for it at both ends. The last test takes the same path through the application's
// command table and start-up.
struct Reporting {
  // A thread left from an earlier test would mix its sleeps and requests into this test's records.
  // EXPECT is used because gtest's fatal assertions cannot be used in a constructor or destructor.
  Reporting() {
    EXPECT_TRUE(wait_until([] { return !feedback_outbox_thread_running(); }, std::chrono::seconds(20)));
  }
  ProductServer server;
  BoundCrashClient client{server};
  testing::TempHome home;
  stdfs::path data = home.root() / "data";
  stdfs::path outbox = data / "feedback-outbox";
  RecordingClock recording;

  // The body of a destructor runs before the members are destroyed, so the thread has ended, or 20
  // s have passed, before the clock, folders, client and server go away.
  ~Reporting() {
    EXPECT_TRUE(wait_until([] { return !feedback_outbox_thread_running(); }, std::chrono::seconds(20)));
  }
};

TEST(SendLogReport, DeliveredReportsLeaveNoFileAndCarryTheTextAndTheLog) {
  Reporting reporting;
  // The text holds a two-byte character and a line break, which both have to survive the JSON
  // encoding.
  auto receipt = send_log_report_now("hé\nthere", reporting.data);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->delivery, ReportDelivery::Delivered);
  EXPECT_THAT(receipt->event_id,
              ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
  EXPECT_EQ(receipt_json(*receipt), R"({"eventId":")" + receipt->event_id + R"(","delivery":"delivered"})");
  EXPECT_TRUE(names_in(reporting.outbox).empty());

  const auto reports = reporting.server.sentry_reports();
  ASSERT_EQ(reports.size(), 1u);
  const auto& report = reports[0];
  ASSERT_TRUE(report.well_formed) << report.request.body;
  // rfind with position 0 is a starts-with test. It looks at the raw bytes because parsed JSON
  // would not show that event_id is the first key.
  EXPECT_EQ(report.request.body.rfind(R"({"event_id":")" + receipt->event_id + "\"", 0), 0u);
  EXPECT_EQ(report.envelope_header["event_id"], receipt->event_id);
  EXPECT_FALSE(report.envelope_header.contains("sent_at"));
  ASSERT_EQ(report.items.size(), 2u);
  // The whole header is compared, so a key beyond type and length would fail. The length has to
  // equal the payload's size in bytes.
  EXPECT_EQ(report.items[0].header, (nlohmann::json{{"type", "event"}, {"length", report.items[0].payload.size()}}));
  const auto event = nlohmann::json::parse(report.items[0].payload);
  EXPECT_EQ(event["level"], "info");
  EXPECT_EQ(event["message"]["formatted"].is_string() ? event["message"]["formatted"] : event["message"],
            "User feedback\n\nhé\nthere");
  // The attachment item's header, keys in order, then the log's bytes.
  const std::string& body = report.request.body;
  // The header is built as text to fix the order of its keys. Its length is taken from the
  // received payload, because the size of the log is not known in advance.
  const std::string attachment_header =
      fmt::format(R"({{"type":"attachment","length":{},"filename":"tessaran-shell.log",)"
                  R"("attachment_type":"event.attachment","content_type":"text/plain"}})",
                  report.items[1].payload.size());
  EXPECT_THAT(body, HasSubstr("\n" + attachment_header + "\n"));
  EXPECT_EQ(body.back(), '\n');

  // Each report has its own identifier; an empty text is accepted.
  auto second = send_log_report_now("", reporting.data);
  ASSERT_TRUE(second);
  EXPECT_NE(second->event_id, receipt->event_id);
  // back() is the newest request, which belongs to the second report.
  const auto second_event = nlohmann::json::parse(reporting.server.sentry_reports().back().items.at(0).payload);
  // In this raw string \n is a backslash and an n, as dump() writes a line break. The title is
  // followed by its two line breaks even when the text is empty.
  EXPECT_THAT(second_event.dump(), HasSubstr(R"(User feedback\n\n")"));
}

TEST(SendLogReport, RefusalsRemoveTheReportAndTransientFailuresQueueIt) {
  Reporting reporting;
  // 404 is a final answer, so the staged file is removed and the caller gets an error instead of a
  // receipt.
  reporting.server.script_sentry(Reply::json(404, "{}"));
  auto refused = send_log_report_now("a", reporting.data);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not send the report");
  EXPECT_TRUE(names_in(reporting.outbox).empty());

  // The held clock stops the outbox thread in its first delay. Otherwise it could deliver and
  // remove the queued file before the checks below look at it.
  reporting.recording.hold();
  reporting.server.script_sentry(Reply::text(503, "busy"));
  log::LogCapture capture;
  auto queued = send_log_report_now("b", reporting.data);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->delivery, ReportDelivery::Queued);
  // The file is named after the event identifier, which links the receipt to the report on disk.
  EXPECT_THAT(names_in(reporting.outbox), ElementsAre(queued->event_id + ".envelope"));
  // The stored file is exactly what was posted.
  EXPECT_EQ(read_file(reporting.outbox / (queued->event_id + ".envelope")),
            reporting.server.sentry_reports().back().request.body);
  EXPECT_THAT(capture.messages(),
              ::testing::Contains("feedback: posted event=" + queued->event_id + " status=Some(503)"));
  // The outbox thread was asked for with a first delay of 60 s; it then delivers the report.
  ASSERT_TRUE(reporting.recording.wait_for_sleeps(1));
  // The sleep is recorded on the other thread, so it can be read only after the wait above.
  EXPECT_THAT(reporting.recording.sleeps(), ElementsAre(60));
  // No scripted reply is left, so the server accepts the retry and the file goes.
  reporting.recording.release();
  ASSERT_TRUE(wait_until([] { return !feedback_outbox_thread_running(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(names_in(reporting.outbox).empty());
}

TEST(SendLogReport, StagingAndQueueingFailuresDecideByTheAnswer) {
  Reporting reporting;
  // The outbox cannot be made: a 200 still delivers.
  stdfs::create_directories(reporting.data);
  // A plain file under the outbox's name makes it impossible to create the folder there.
  write_file(reporting.outbox, "not a folder");
  log::LogCapture capture;
  auto delivered = send_log_report_now("c", reporting.data);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->delivery, ReportDelivery::Delivered);
  bool warned = false;
  // Only the start of the message is compared, because what follows it depends on the failure.
  for (const auto& message : capture.messages())
    warned = warned || message.rfind("feedback-outbox: could not stage: ", 0) == 0;
  EXPECT_TRUE(warned);

  // Unstaged and transient: nothing to queue, so the call fails.
  reporting.server.script_sentry(Reply::text(503, ""));
  // The blocking file is still in place, so staging fails again. The same 503 that gave a queued
  // receipt in the test before is an error here, as no file exists to retry from.
  auto unstaged = send_log_report_now("d", reporting.data);
  ASSERT_FALSE(unstaged);
  EXPECT_EQ(unstaged.error(), "Could not send the report");

  // No application-data folder at all: the same.
  reporting.server.script_sentry(Reply::text(429, ""));
  // The data folder is passed as a value or an error, so a failed lookup can be handed on. The
  // report is still posted, and 429 then fails the call for want of a staged file.
  EXPECT_FALSE(send_log_report_now("e", tl::unexpected(std::string("no home"))));
}

TEST(SendLogReport, AFailedQueueingKeepsTheStagedReportForTheNextStart) {
  Reporting reporting;
  reporting.server.script_sentry(Reply::text(503, ""));
  // The hook runs after the answer and before the rename. It puts a non-empty directory under the
  // target name, so the rename fails.
  set_before_queue_for_test([](const stdfs::path& staged) {
    stdfs::path queued = staged;
    queued.replace_extension("envelope");
    stdfs::create_directories(queued / "inside");
  });
  log::LogCapture capture;
  auto failed = send_log_report_now("f", reporting.data);
  // The hook stays set until it is cleared. This is done before the first ASSERT, which could
  // leave the test early and pass the hook on to later tests.
  set_before_queue_for_test(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not send the report");
  bool warned = false;
  for (const auto& message : capture.messages()) {
    warned = warned || message.rfind("feedback-outbox: could not queue: ", 0) == 0;
  }
  EXPECT_TRUE(warned);
  std::string staged;
  // The folder also holds the blocking directory, so the staged file is searched for by suffix.
  // ".sending" has 8 characters, and a longer name is required so that something stands before it.
  for (const auto& name : names_in(reporting.outbox)) {
    if (name.size() > 8 && name.substr(name.size() - 8) == ".sending") staged = name;
  }
  ASSERT_FALSE(staged.empty());
  // The thread is asked for only after successful queueing. The staged file waits for the recovery
  // step at the next start.
  EXPECT_FALSE(feedback_outbox_thread_running());
}

TEST(SendLogReport, WithoutACrashClientThereIsNoReport) {
  testing::TempHome home;
  // With no client bound no report can be built, and the call ends before staging, so not even the
  // outbox folder is created.
  report::process_hub().bind_client(nullptr);
  EXPECT_EQ(build_feedback_report("x"), std::nullopt);
  auto answer = send_log_report_now("x", home.root() / "data");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Could not send the report");
  EXPECT_FALSE(stdfs::exists(home.root() / "data" / "feedback-outbox"));
}

TEST(SendLogReport, TheCommandIsRefusedFromTheShellWindowAndALeftoverStagedReportGoesAtStart) {
  ASSERT_TRUE(wait_until([] { return !feedback_outbox_thread_running(); }, std::chrono::seconds(20)));
  ProductServer server;
  testing::FakeClock fake;
  app::testing_support::Program program;
  const stdfs::path outbox = program.app_data() / "feedback-outbox";
  stdfs::create_directories(outbox);
  const std::string leftover = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  // The file has to exist before run_app, because recovery happens during setup.
  write_file(outbox / (leftover + ".sending"), "left over");
  // An ASSERT inside the callback leaves only the callback. This flag tells the test outside
  // whether the checks ran to their end.
  bool checked = false;
  app::run_app(program.options({}, [&](framework::App& app, app::testing_support::HeadlessPlatform& desktop) {
    // The refusal comes from the access rules, which go by the calling window, so the command
    // itself does not run.
    auto answer = desktop.call("main", "send_log_report", {{"diagnostics", "hi"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json_text, R"("Command send_log_report not allowed by ACL")");
    // From the Feedback window the report is delivered.
    platform::WindowSpec feedback_window;
    feedback_window.webview.label = "feedback";
    // Both windows share one address, so the label is what sets them apart.
    feedback_window.webview.url = desktop.webview("main")->url;
    ASSERT_TRUE(app.create_window(feedback_window));
    auto sent = desktop.call("feedback", "send_log_report", {{"diagnostics", "from the window"}});
    EXPECT_TRUE(sent.ok) << sent.json_text;
    // An identifier has 36 characters: 32 hexadecimal digits and 4 hyphens.
    EXPECT_THAT(sent.json_text, ::testing::MatchesRegex(R"(\{"eventId":"[0-9a-f-]{36}","delivery":"delivered"\})"));
    // A number where a string is expected fails while the arguments are decoded, and the error
    // names the argument.
    auto undecodable = desktop.call("feedback", "send_log_report", {{"diagnostics", 5}});
    EXPECT_FALSE(undecodable.ok);
    EXPECT_THAT(undecodable.json_text, HasSubstr("diagnostics"));
    // Setup queued the leftover report and asked the outbox thread for delivery.
    EXPECT_FALSE(stdfs::exists(outbox / (leftover + ".sending")));
    // Waiting here lets the leftover be delivered before the application exits, which the checks
    // on the folder and the server rely on.
    ASSERT_TRUE(wait_until([] { return !feedback_outbox_thread_running(); }, std::chrono::seconds(20)));
    checked = true;
    app.exit(0);
  }));
  EXPECT_TRUE(checked);
  EXPECT_TRUE(names_in(outbox).empty());
  bool delivered = false;
  // The leftover and the window's report may arrive in either order, so all requests are searched.
  // Its body is not a valid envelope, which shows that the outbox sends stored bytes without
  // parsing them.
  for (const auto& report : server.sentry_reports()) delivered = delivered || report.request.body == "left over";
  EXPECT_TRUE(delivered);
}

}  // namespace
}  // namespace tessaran::feedback
