// The feedback outbox: listing, pruning, queueing and start-up recovery on real
// files, and delivery passes and the outbox thread against the stand-in server.

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/log_capture.h"
#include "fake_clock.h"
#include "feedback/delivery.h"
#include "feedback/outbox.h"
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

// Drives the outbox as a folder of files whose suffix gives their state, .sending for a staged
// report and .envelope for a queued one, while the modification time gives age and order. The
// first tests call listing, pruning, queueing and recovery directly on temporary folders. Later
// ones run whole delivery passes against a scripted server, reached through a crash client bound
// to it. The last two run the background thread under a clock that records its sleeps. That thread
// and the bound client are process-wide, so these tests wait for the thread to be idle before they
// begin and after each run.
constexpr auto kStart = Clock::SystemTime(std::chrono::seconds(1'700'000'000));

// The members depend on their order: base is built from home and folder from base. The constructor
// creates the folder, so a test starts with an existing, empty outbox.
struct Outbox {
  testing::TempHome home;
  stdfs::path base = home.root() / "data";
  stdfs::path folder = base / "feedback-outbox";
  Outbox() { stdfs::create_directories(folder); }

  // An empty body is replaced by text made from the name, so this helper cannot create an empty
  // file.
  stdfs::path add(const std::string& name, Clock::SystemTime when, std::string body = {}) {
    const stdfs::path path = folder / name;
    write_file(path, body.empty() ? "envelope " + name : body);
    // The time is set after the write, because writing would move the modification time to the
    // present.
    set_mtime(path, when);
    return path;
  }
};

// Matches come back in log order, so an ElementsAre check on the result also proves the order of
// the events.
std::vector<std::string> messages_containing(const log::LogCapture& capture, std::string_view part) {
  std::vector<std::string> out;
  for (const auto& message : capture.messages())
    if (message.find(part) != std::string::npos) out.push_back(message);
  return out;
}

TEST(FeedbackOutbox, ListsOnlyQueuedRegularFilesOldestFirstThenByName) {
  Outbox outbox;
  // b goes in before a with the same time, so neither creation order nor time alone can give the
  // expected a, b.
  outbox.add("b.envelope", kStart);
  outbox.add("a.envelope", kStart);
  outbox.add("old.envelope", kStart - std::chrono::seconds(5));
  // These are an hour older than the real entries and would head the list if one were accepted.
  // The suffix is matched by case, must come last, and needs a name in front of it.
  for (const char* other : {"x.ENVELOPE", ".envelope", "x.envelope.tmp", "x.sending", "x.tmp"}) {
    outbox.add(other, kStart - std::chrono::hours(1));
  }
  // A link never uploads what it names, and a FIFO never blocks a pass.
  write_file(outbox.home.root() / "secret.txt", "private");
  stdfs::create_symlink(outbox.home.root() / "secret.txt", outbox.folder / "link.envelope");
  ASSERT_EQ(::mkfifo((outbox.folder / "pipe.envelope").c_str(), 0600), 0);

  std::vector<std::string> names;
  for (const auto& entry : list_outbox_envelopes(outbox.folder)) names.push_back(entry.path.filename());
  EXPECT_THAT(names, ElementsAre("old.envelope", "a.envelope", "b.envelope"));
  EXPECT_TRUE(list_outbox_envelopes(outbox.folder / "missing").empty());
  EXPECT_EQ(file_name_for_log(outbox.folder / "a.envelope"), "a.envelope");
  // The root path has no file name part, so the text for the log is empty.
  EXPECT_EQ(file_name_for_log("/"), "");
}

TEST(FeedbackOutbox, PruneKeepsTheTenNewestOfTheLastThirtyDays) {
  // Age is measured on this clock. kStart lies far more than thirty days back in real time, so
  // without the fake clock every file would count as expired.
  testing::FakeClock fake(kStart);
  Outbox outbox;
  // r00 is 100 s old and r11 is 89 s old. All are well within the age limit, so only the count of
  // ten removes files, and it takes the two oldest.
  for (int i = 0; i < 12; ++i) outbox.add(fmt::format("r{:02}.envelope", i), kStart - std::chrono::seconds(100 - i));
  log::LogCapture capture;
  prune_feedback_outbox(outbox.folder);
  EXPECT_EQ(list_outbox_envelopes(outbox.folder).size(), 10u);
  EXPECT_FALSE(stdfs::exists(outbox.folder / "r00.envelope"));
  EXPECT_FALSE(stdfs::exists(outbox.folder / "r01.envelope"));
  EXPECT_THAT(messages_containing(capture, "dropping"),
              ElementsAre("feedback-outbox: dropping r00.envelope", "feedback-outbox: dropping r01.envelope"));

  Outbox aged;
  // 2,592,000 s is 30 times 86,400 s. A file of exactly that age stays, one a microsecond older
  // goes, and one dated in the future is not treated as old.
  aged.add("stays.envelope", kStart - std::chrono::seconds(2'592'000));
  aged.add("goes.envelope", kStart - std::chrono::seconds(2'592'000) - std::chrono::nanoseconds(1000));
  aged.add("future.envelope", kStart + std::chrono::hours(24 * 90));
  prune_feedback_outbox(aged.folder);
  EXPECT_THAT(names_in(aged.folder), ElementsAre("future.envelope", "stays.envelope"));
}

TEST(FeedbackOutbox, QueueingRenamesReplacesAndPrunesAndAFailedRenameLeavesTheStagedFile) {
  testing::FakeClock fake(kStart);
  Outbox outbox;
  const std::string id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  outbox.add(id + ".sending", kStart, "new");
  // The target name is already taken, so the rename has to replace a file. That leaves 1 + 10 = 11
  // envelopes, one above the limit.
  outbox.add(id + ".envelope", kStart, "old");
  // r0 shares the time kStart with the staged file, and the tie falls to the name: "3f..." sorts
  // before "r0".
  for (int i = 0; i < 10; ++i) outbox.add(fmt::format("r{}.envelope", i), kStart + std::chrono::seconds(i));
  auto queued = queue_outbox_report(outbox.folder, outbox.folder / (id + ".sending"));
  ASSERT_TRUE(queued);
  // The answer is the target of the rename, whether or not the prune that follows keeps that file.
  EXPECT_EQ(*queued, outbox.folder / (id + ".envelope"));
  // Queued with the old time of the staged file, it is the oldest of 11: pruned.
  EXPECT_EQ(list_outbox_envelopes(outbox.folder).size(), 10u);
  EXPECT_FALSE(stdfs::exists(outbox.folder / (id + ".sending")));

  Outbox blocked;
  blocked.add("a.sending", kStart);
  // A file cannot be renamed onto a directory, so this blocks the target name. The directory is
  // not a regular file and therefore does not count among the listed envelopes.
  stdfs::create_directories(blocked.folder / "a.envelope" / "inside");
  // Eleven is one more than a prune would leave, so finding all eleven afterwards shows that the
  // failed rename returned before pruning.
  for (int i = 0; i < 11; ++i) blocked.add(fmt::format("r{}.envelope", i), kStart);
  auto failed = queue_outbox_report(blocked.folder, blocked.folder / "a.sending");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(stdfs::exists(blocked.folder / "a.sending"));
  EXPECT_EQ(list_outbox_envelopes(blocked.folder).size(), 11u);  // no prune
}

TEST(FeedbackOutbox, StartUpRecoveryQueuesStagedReportsAndDropsStaleTempFiles) {
  testing::FakeClock fake(kStart);
  Outbox outbox;
  outbox.add("a.sending", kStart);
  outbox.add("b.sending", kStart);
  outbox.add("c.tmp", kStart);
  // Age separates the two temp files: the two-hour-old one is removed, while the fresh one stays,
  // as a writer could still be busy with it.
  outbox.add("stale.tmp", kStart - std::chrono::hours(2));
  outbox.add("d.txt", kStart);
  log::LogCapture capture;
  // Recovery takes the data folder and finds the outbox inside it, unlike the other calls, which
  // take the outbox folder itself.
  recover_feedback_outbox(outbox.base);
  EXPECT_THAT(names_in(outbox.folder), ElementsAre("a.envelope", "b.envelope", "c.tmp", "d.txt"));
  EXPECT_THAT(messages_containing(capture, "recovering"),
              ElementsAre("feedback-outbox: recovering a.sending", "feedback-outbox: recovering b.sending"));
  recover_feedback_outbox(outbox.home.root() / "nothing-here");  // no folder: nothing happens
}

TEST(FeedbackOutbox, StatusesAndAddressesFollowTheEnvelopeEndpoint) {
  struct Case {
    // An empty status stands for a request that got no HTTP answer.
    std::optional<std::uint16_t> status;
    DeliveryOutcome outcome;
  };
  // Only 2xx counts as delivered. No answer, 408, 429 and the 5xx codes keep the report for later.
  // The remaining codes here reject it, including 100 and 301, which are not errors in HTTP
  // itself.
  for (const Case& c : {Case{200, DeliveryOutcome::Delivered}, Case{299, DeliveryOutcome::Delivered},
                        Case{std::nullopt, DeliveryOutcome::RetryLater}, Case{408, DeliveryOutcome::RetryLater},
                        Case{429, DeliveryOutcome::RetryLater}, Case{500, DeliveryOutcome::RetryLater},
                        Case{503, DeliveryOutcome::RetryLater}, Case{100, DeliveryOutcome::Rejected},
                        Case{301, DeliveryOutcome::Rejected}, Case{404, DeliveryOutcome::Rejected},
                        Case{413, DeliveryOutcome::Rejected}}) {
    EXPECT_EQ(classify_delivery_status(c.status), c.outcome) << status_for_log(c.status);
  }
  EXPECT_EQ(status_for_log(404), "Some(404)");
  EXPECT_EQ(status_for_log(std::nullopt), "None");

  // 443 is the default port for https and is left out of the address, while 8443 below is kept. A
  // path before the project number stays in front of /api, so /sentry/43 becomes
  // /sentry/api/43/envelope/.
  auto dsn = crash::parse_dsn("https://0123456789abcdef0123456789abcdef@sentry.tessaran.test:443/43");
  ASSERT_TRUE(dsn);
  EXPECT_EQ(feedback_envelope_url(*dsn), "https://sentry.tessaran.test/api/43/envelope/");
  dsn = crash::parse_dsn("https://0123456789abcdef0123456789abcdef@sentry.tessaran.test:8443/sentry/43");
  ASSERT_TRUE(dsn);
  EXPECT_EQ(feedback_envelope_url(*dsn), "https://sentry.tessaran.test:8443/sentry/api/43/envelope/");
  // The time is written with three decimals, so 1700000000.25 becomes 1700000000.250.
  EXPECT_EQ(feedback_auth_value(*dsn, 1700000000.25),
            "Sentry sentry_key=0123456789abcdef0123456789abcdef, sentry_version=7, sentry_timestamp=1700000000.250, "
            "sentry_client=tessaran-desktop/1.5.0");
}

TEST(FeedbackOutbox, APassDeliversRejectsAndStopsAtTheFirstTransientFailure) {
  ProductServer server;
  BoundCrashClient client(server);
  Outbox outbox;
  // This test runs on the real clock, so the files need real recent times. With kStart the prune
  // at the start of the pass would remove them as too old.
  const auto recent = std::chrono::system_clock::now() - std::chrono::hours(1);
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    // Doubled braces are fmt's escape for single ones. Each body is an envelope header, an item
    // header and a two-byte payload, and differs by its event_id.
    bodies.push_back(fmt::format("{{\"event_id\":\"e{}\"}}\n{{\"type\":\"event\",\"length\":2}}\n{{}}\n", i));
    outbox.add(fmt::format("r{}.envelope", i), recent + std::chrono::seconds(i), bodies.back());
  }
  // Scripted replies are used in request order: r0 gets 200, r1 gets 404 and r2 gets 503. r3 needs
  // none, since the pass ends at r2.
  server.script_sentry(Reply::json(200, "{}"));
  server.script_sentry(Reply::json(404, "{}"));
  // The reply is 300 + 2 + 200 = 502 bytes long, and the log line expected below holds only the
  // first 200.
  server.script_sentry(Reply::text(503, std::string(300, 'x') + "\xc3\xa9" + std::string(200, 'y')));
  log::LogCapture capture;
  // The result is the number of reports still queued: r2, which failed, and r3, which was not
  // tried.
  EXPECT_EQ(run_outbox_pass(outbox.folder), 2u);
  EXPECT_THAT(names_in(outbox.folder), ElementsAre("r2.envelope", "r3.envelope"));
  EXPECT_THAT(messages_containing(capture, "feedback-outbox: "),
              ElementsAre("feedback-outbox: response status=200 body={}", "feedback-outbox: delivered r0.envelope",
                          "feedback-outbox: response status=404 body={}",
                          "feedback-outbox: rejected r1.envelope status=Some(404)",
                          "feedback-outbox: response status=503 body=" + std::string(200, 'x'),
                          "feedback-outbox: retry later r2.envelope status=Some(503)"));

  const auto reports = server.sentry_reports();
  ASSERT_EQ(reports.size(), 3u);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const auto& request = reports[i].request;
    EXPECT_EQ(request.body, bodies[i]);  // byte for byte
    EXPECT_EQ(request.path, "/api/43/envelope/");
    // HTTP libraries may add headers of this kind unasked, so their absence has to be checked on
    // the received request.
    EXPECT_EQ(request.header("Content-Type"), std::nullopt);
    EXPECT_EQ(request.header("User-Agent"), std::nullopt);
    EXPECT_EQ(request.header("Cookie"), std::nullopt);
    EXPECT_EQ(request.header("Expect"), std::nullopt);
    auto auth = request.header("X-Sentry-Auth");
    ASSERT_TRUE(auth);
    // MatchesRegex has to match the whole value. The timestamp comes from the real clock, so only
    // its form can be checked.
    EXPECT_THAT(*auth, ::testing::MatchesRegex("Sentry sentry_key=0123456789abcdef0123456789abcdef, sentry_version=7, "
                                               "sentry_timestamp=[0-9]+\\.[0-9]+, "
                                               "sentry_client=tessaran-desktop/1\\.5\\.0"));
  }
}

TEST(FeedbackOutbox, RetryStatusesKeepTheFileAndRedirectsAreRefused) {
  ProductServer server;
  BoundCrashClient client(server);
  // A redirect is not followed but counts as a rejection, so 301 removes the file and leaves 0
  // queued. 408 and 429 keep it and leave 1.
  for (int status : {408, 429, 301}) {
    Outbox outbox;
    const auto recent = std::chrono::system_clock::now() - std::chrono::hours(1);
    outbox.add("r.envelope", recent);
    server.script_sentry(status == 301 ? Reply::redirect(301, "https://sentry.tessaran.test/elsewhere")
                                       : Reply::text(status, ""));
    EXPECT_EQ(run_outbox_pass(outbox.folder), status == 301 ? 0u : 1u) << status;
    EXPECT_EQ(stdfs::exists(outbox.folder / "r.envelope"), status != 301) << status;
  }
  // Twelve queued: two pruned first, then ten uploads.
  const auto recent = std::chrono::system_clock::now() - std::chrono::hours(1);
  Outbox many;
  for (int i = 0; i < 12; ++i) many.add(fmt::format("r{:02}.envelope", i), recent + std::chrono::seconds(i));
  // The server has already recorded the three requests of the loop above, so the uploads are
  // counted as a difference.
  const auto before = server.sentry_reports().size();
  EXPECT_EQ(run_outbox_pass(many.folder), 0u);
  EXPECT_EQ(server.sentry_reports().size() - before, 10u);
}

TEST(FeedbackOutbox, WithoutACrashClientNothingIsSentAndEveryPassRetries) {
  ASSERT_TRUE(wait_until([] { return !feedback_outbox_thread_running(); }, std::chrono::seconds(20)));
  // Without a client no request is made, which the log shows as status=None.
  report::process_hub().bind_client(nullptr);
  RecordingClock recording;
  Outbox outbox;
  outbox.add("a.envelope", kStart);
  outbox.add("b.envelope", kStart + std::chrono::seconds(1));
  log::LogCapture capture;
  start_feedback_outbox_thread(outbox.base, 30);
  ASSERT_TRUE(wait_until([] { return !feedback_outbox_thread_running(); }, std::chrono::seconds(20)));
  // Six passes: the first delay, then five pauses of 300 s.
  EXPECT_THAT(recording.sleeps(), ElementsAre(30, 300, 300, 300, 300, 300));
  const auto retries = messages_containing(capture, "retry later");
  // Two files over six passes give six lines, not twelve, because each pass stops at a.envelope
  // and never reaches b.envelope.
  ASSERT_EQ(retries.size(), 6u);
  EXPECT_EQ(retries[0], "feedback-outbox: retry later a.envelope status=None");
  EXPECT_THAT(names_in(outbox.folder), ElementsAre("a.envelope", "b.envelope"));
}

TEST(FeedbackOutbox, TwoRequestsMakeOneThreadAndALaterRequestAnotherRun) {
  ASSERT_TRUE(wait_until([] { return !feedback_outbox_thread_running(); }, std::chrono::seconds(20)));
  report::process_hub().bind_client(nullptr);
  RecordingClock recording;
  Outbox outbox;
  // Holding the clock keeps the thread inside its first delay, so the second request is certain to
  // arrive during it.
  recording.hold();
  start_feedback_outbox_thread(outbox.base, 30);
  ASSERT_TRUE(recording.wait_for_sleeps(1));
  start_feedback_outbox_thread(outbox.base, 60);  // during the first delay: served by this run
  recording.release();
  ASSERT_TRUE(wait_until([] { return !feedback_outbox_thread_running(); }, std::chrono::seconds(20)));
  EXPECT_THAT(recording.sleeps(), ElementsAre(30));  // the empty outbox ends the run after one pass

  // A request during a pause gives a second run with no delay.
  Outbox busy;
  busy.add("a.envelope", kStart);
  RecordingClock second;
  // One sleep is let through and the next one blocks, so the thread does its first pass and then
  // stops in the pause after it.
  second.hold(1);
  start_feedback_outbox_thread(busy.base, 30);
  ASSERT_TRUE(second.wait_for_sleeps(2));  // the first pause after pass 0
  start_feedback_outbox_thread(busy.base, 60);
  second.release();
  ASSERT_TRUE(wait_until([] { return !feedback_outbox_thread_running(); }, std::chrono::seconds(20)));
  // The first run gives 30 and five pauses. The second begins with 0, not the requested 60, and
  // adds five more pauses, as the report still cannot be sent.
  EXPECT_THAT(second.sleeps(), ElementsAre(30, 300, 300, 300, 300, 300, 0, 300, 300, 300, 300, 300));

  // A failed spawn leaves no thread marked running; the next request starts one.
  RecordingClock third;
  // The switch stays on until it is cleared, so it has to be turned off before the request that
  // should succeed.
  fail_outbox_thread_spawn_for_test(true);
  start_feedback_outbox_thread(outbox.base, 0);
  EXPECT_FALSE(feedback_outbox_thread_running());
  fail_outbox_thread_spawn_for_test(false);
  start_feedback_outbox_thread(outbox.base, 0);
  ASSERT_TRUE(wait_until([] { return !feedback_outbox_thread_running(); }, std::chrono::seconds(20)));
  // The failed request adds no sleep. The second sleeps its delay of 0 and ends after one pass
  // over the empty outbox.
  EXPECT_THAT(third.sleeps(), ElementsAre(0));
}

}  // namespace
}  // namespace tessaran::feedback
