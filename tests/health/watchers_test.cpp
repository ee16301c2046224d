// The hang watchdog, the resume watcher, the focus and resume follow-ups and the Ctrl
// watcher, on the headless desktop and the fake clock.

#include <barrier>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/background_threads.h"
#include "base/lifecycle.h"
#include "crash/crash_reporting.h"
#include "envelope_reader.h"
#include "health/watchers.h"
#include "health_harness.h"
#include "https_server.h"

namespace tessaran::health::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Keeps every event whole, for tags, extras and their JSON types.
class RecordingClient final : public report::ReportClient {
 public:
  const report::ClientOptions& options() const override { return options_; }
  void capture_event(const report::ReportEvent& event) override {
    // Events can arrive on the watchdog's thread while the test's thread reads them, so both sides
    // take the lock.
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  // Hands back a copy made under the lock, so a test can walk the events without holding it.
  std::vector<report::ReportEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  report::ClientOptions options_;
  mutable std::mutex mutex_;
  std::vector<report::ReportEvent> events_;
};

// The shared values of the run back to their start, before and after each test.
class SharedValues {
 public:
  SharedValues() { reset(); }
  ~SharedValues() { reset(); }
  // These values are shared by the process, so one left behind would steer the next test: a
  // re-check time from an earlier case, for example, would hold off a new claim for 300 s. Zero in
  // the resume and re-check times stands for none recorded.
  static void reset() {
    main_thread_beat().store(0);
    last_resume_unix_secs().store(0);
    last_session_recheck_unix_secs().store(0);
    set_app_phase(AppPhase::Starting);
  }
};

// Follows the harness's fake clock while a Harness is alive, so tests can compare it exactly with
// start plus the seconds slept.
std::int64_t now_secs() { return unix_now_secs(); }

// Keeps the "emit:" prefix, which the expected strings therefore carry too. The order is that of
// the harness's trace.
std::vector<std::string> emits(Harness& h) {
  std::vector<std::string> out;
  for (const auto& entry : h.trace.all()) {
    if (entry.starts_with("emit:")) out.push_back(entry);
  }
  return out;
}

// Cuts the six characters of "crumb:", so the expected strings hold the breadcrumb text alone.
std::vector<std::string> crumbs(Harness& h) {
  std::vector<std::string> out;
  for (const auto& entry : h.trace.all()) {
    if (entry.starts_with("crumb:")) out.push_back(entry.substr(6));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Hang watchdog

struct WatchdogRun {
  // Declared first, so it is built before the harness and destroyed after it: the last reset
  // follows everything that could still write the shared values.
  SharedValues values;
  Harness h;
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
  // The hub takes the client when it is built, so the client has to be declared above it.
  report::Hub hub{report::HubSnapshot{client, {}}};
  std::vector<std::chrono::milliseconds> flushes;
  std::chrono::milliseconds flush_takes{0};
  // Stands for a flush that blocks: it notes the limit it was given and moves the fake clock by
  // flush_takes. It captures this, so a WatchdogRun must stay where it was built.
  ReportFlush flush = [this](report::ReportClient&, std::chrono::milliseconds limit) {
    flushes.push_back(limit);
    h.clock.advance(flush_takes);
  };

  // Runs the loop on the calling thread for a fixed number of ticks of 5 s each, so 132 ticks are
  // 660 s of fake time and no real waiting.
  void run(HangWatchdog& watchdog, std::uint64_t ticks) {
    watch_main_thread_hangs(*h.app, hub, watchdog, ticks, flush);
  }
};

TEST(HangWatchdog, AnElevenMinuteHangIsReportedFourTimesAsOneEpisode) {
  WatchdogRun r;
  set_app_phase(AppPhase::SetupFinished);
  const std::int64_t start = now_secs();
  main_thread_beat().store(start);
  HangWatchdog watchdog(start);
  // The main loop is not pumped: every posted beat waits, as behind a stuck main thread.
  r.run(watchdog, 132);  // 660 s
  // Runs the beats that piled up during the hang. The beat moves from start to start + 660, which
  // the next tick sees as a recovery.
  r.h.desktop.run_until_idle();
  EXPECT_EQ(main_thread_beat().load(), start + 660);  // the queued beats all ran
  // This tick ends at 665 s, yet the recovery says 660: the length runs from the old beat to the
  // new one, not to the moment the watchdog noticed.
  r.run(watchdog, 1);

  const auto warns = r.h.lines_starting("main-thread: unresponsive for ~");
  // A lower bound, because the log also gets progress lines between the three reported crossings.
  ASSERT_GE(warns.size(), 3u);
  EXPECT_THAT(warns.front(), HasSubstr("~20s (phase=setup-finished, pid="));
  EXPECT_EQ(r.h.lines_starting("main-thread: recovered after ~660s (episode 1, phase=setup-finished").size(), 1u);

  const auto events = r.client->events();
  ASSERT_EQ(events.size(), 4u);
  // In-progress reports come at the crossings of 20, 120 and 600 s; the last entry is the
  // recovery.
  const std::vector<std::int64_t> stalls{20, 120, 600, 660};
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    const bool last = i == 3;
    EXPECT_EQ(e.message, last ? "Main thread recovered after a hang" : "main thread unresponsive (hang in progress)");
    EXPECT_EQ(e.level, ReportLevel::Error);
    EXPECT_EQ(e.tags.at("shell.operation"), "main-thread.hang");
    EXPECT_EQ(e.tags.at("main_thread.event"), last ? "recovered" : "in-progress");
    EXPECT_EQ(e.tags.at("main_thread.phase"), "setup-finished");
    EXPECT_EQ(e.tags.at("system_memory.snapshot"), "available");
    // Both messages carry the same fingerprint, so reports of a hang in progress and of its end
    // are grouped together.
    EXPECT_THAT(e.fingerprint, ElementsAre("native", "main-thread.hang"));
    EXPECT_EQ(e.extras.at("main_thread.stalled_for_seconds"), stalls[i]);
    // The run's identifier joined with the episode number ties the four reports to one hang and
    // keeps them apart from episode 1 of another run.
    EXPECT_EQ(e.extras.at("main_thread.episode_id"), run_id() + ":1");
    EXPECT_TRUE(e.extras.at("main_thread.episode_id").is_string());
    EXPECT_EQ(e.extras.at("main_thread.episode_sequence"), 1);
    // The check accepts signed and unsigned integers but refuses a float or a number written as a
    // string.
    for (const char* integer :
         {"main_thread.stalled_for_seconds", "main_thread.episode_sequence", "main_thread.loop_beat_age_seconds",
          "main_thread.native_beat_age_seconds", "process.uptime_seconds", "system_memory.total_mb",
          "system_memory.available_mb", "system_memory.available_percent"}) {
      EXPECT_TRUE(e.extras.at(integer).is_number_integer()) << integer;
    }
    EXPECT_EQ(e.extras.at("system_memory.total_mb"), 16384);
    EXPECT_EQ(e.extras.at("system_memory.available_percent"), 28);
    // No resume was recorded, so the key is left out instead of carrying a number counted from
    // zero.
    EXPECT_FALSE(e.extras.contains("power.seconds_since_resume"));
  }
  // Only the in-progress reports are flushed, for at most 2 s each.
  EXPECT_THAT(r.flushes, ElementsAre(std::chrono::milliseconds(2000), std::chrono::milliseconds(2000),
                                     std::chrono::milliseconds(2000)));
}

// The traced case: 20 is a crossing, then a line follows every 30 s at 50, 80 and 110. The
// crossing at 120 writes although only 10 s have passed, and it restarts the spacing, giving 150
// and 180. The next would be 210, past the loop's end.
TEST(HangWatchdog, ProgressLinesComeAtCrossingsAndAtLeastThirtySecondsApart) {
  SharedValues values;
  log::LogCapture log;
  const std::int64_t t0 = 1'000'000;
  HangWatchdog watchdog(t0);
  std::vector<std::int64_t> lines_at;
  for (std::int64_t t = t0 + 5; t <= t0 + 200; t += 5) {
    // Tells the watchdog when the sleep before this tick began. Without it the watchdog could not
    // tell an ordinary 5 s tick from one stretched by a suspension.
    watchdog.sleep_started(t - 5);
    const std::size_t before = log.messages().size();
    (void)watchdog.tick(t, t0);
    if (log.messages().size() > before) lines_at.push_back(t - t0);
  }
  EXPECT_THAT(lines_at, ElementsAre(20, 50, 80, 110, 120, 150, 180));
}

TEST(HangWatchdog, AStallUnderTwentySecondsWritesAndUsesNothing) {
  SharedValues values;
  log::LogCapture log;
  HangWatchdog watchdog(100);
  // The beat moves along with the clock and stays 15 s old, so the stall lasts long but never
  // reaches the 20 s at which an episode opens.
  for (std::int64_t t = 105; t <= 200; t += 5) {
    watchdog.sleep_started(t - 5);
    EXPECT_FALSE(watchdog.tick(t, t - 15));
  }
  EXPECT_TRUE(log.messages().empty());
  // The next episode is the run's first.
  watchdog.sleep_started(200);
  // 205 - 185 is exactly 20 s, the first age that counts. Sequence 1 shows that the short stalls
  // before it took no number.
  auto report = watchdog.tick(205, 185);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->sequence, 1u);
}

// The report gate: each row starts from a gate, a resume age and a value.
TEST(HangWatchdog, TheReportGateAndItsBudget) {
  struct Row {
    const char* name;
    std::uint64_t charged;
    std::optional<std::uint64_t> last_charged;
    std::int64_t resume_age;  // 0: no resume recorded
    std::int64_t value;
    bool sends;
    std::uint64_t charged_after;
  };
  // Each row asks about episode 7. A last_charged of 7 means that this episode has already been
  // counted against the budget; 2 means that another one was counted last.
  const std::vector<Row> rows{
      {"fresh episode is charged", 0, {}, 0, 20, true, 1},
      {"its own later report is free", 1, 7, 0, 30, true, 1},
      {"budget spent", 3, 2, 0, 119, false, 3},
      {"long hang passes beyond the budget", 3, 2, 0, 120, true, 4},
      {"long hang of the charged episode charges nothing", 3, 7, 0, 600, true, 3},
      {"short hang 100 s after a resume", 0, {}, 100, 30, false, 0},
      {"resume grace ends at 181 s", 0, {}, 181, 30, true, 1},
      {"a hang of 60 s passes the grace", 0, {}, 100, 60, true, 1},
      {"grace even for the charged episode", 1, 7, 10, 59, false, 1},
  };
  for (const Row& row : rows) {
    // Built anew for each row, because the call changes the gate: a report that passes for an
    // episode not yet charged raises the count, and a refused one leaves it alone. At a count of
    // 3, a value of 119 is refused, while 120 passes and makes it 4.
    HangGate gate{row.charged, row.last_charged};
    const std::int64_t now = 50'000;
    // A zero must stay zero here. Turned into now - 0 it would read as a resume at this very
    // moment and put the row inside the grace.
    const std::int64_t resumed = row.resume_age == 0 ? 0 : now - row.resume_age;
    EXPECT_EQ(hang_report_passes(gate, 7, row.value, now, resumed), row.sends) << row.name;
    EXPECT_EQ(gate.charged_episodes, row.charged_after) << row.name;
  }
}

TEST(HangWatchdog, AShortHangSoonAfterAResumeIsLoggedButNotReported) {
  for (const bool resumed : {true, false}) {
    SharedValues values;
    log::LogCapture log;
    const std::int64_t t0 = 2'000'000;
    // The 20 s crossing then falls 120 s after the resume and the recovery 130 s after it. Both
    // are within the grace and both values are below 60 s, so neither report passes.
    if (resumed) last_resume_unix_secs().store(t0 - 100);
    HangWatchdog watchdog(t0);
    std::vector<HangReportRequest> reports;
    for (std::int64_t t = t0 + 5; t <= t0 + 25; t += 5) {
      watchdog.sleep_started(t - 5);
      if (auto report = watchdog.tick(t, t0)) reports.push_back(*report);
    }
    watchdog.sleep_started(t0 + 25);
    // The beat has caught up with the clock, which ends the episode. The length is 30 s, from the
    // beat at t0 to the one at t0 + 30.
    if (auto report = watchdog.tick(t0 + 30, t0 + 30)) reports.push_back(*report);
    EXPECT_EQ(log.messages().size(), 2u) << resumed;  // warn at 20 s, info at the end
    if (resumed) {
      EXPECT_TRUE(reports.empty());
    } else {
      ASSERT_EQ(reports.size(), 2u);
      EXPECT_EQ(reports[0].event, HangEvent::InProgress);
      EXPECT_EQ(reports[1].event, HangEvent::Recovered);
      EXPECT_EQ(reports[1].seconds, 30);
      // Two reports but one charge: the recovery belongs to the episode that the in-progress
      // report already paid for.
      EXPECT_EQ(watchdog.gate().charged_episodes, 1u);
    }
  }
}

TEST(HangWatchdog, AResumeTickClosesTheEpisodeSilentlyAndLaterReportsCarryIt) {
  WatchdogRun r;
  const std::int64_t start = now_secs();
  main_thread_beat().store(start);
  HangWatchdog watchdog(start);
  r.run(watchdog, 5);  // stall 25 s: episode 1 open, reported at 20 s
  ASSERT_TRUE(watchdog.episode_open());
  ASSERT_EQ(r.client->events().size(), 1u);

  // The machine sleeps for an hour during the next tick.
  r.h.clock.set_sleep_hook([&r](std::chrono::nanoseconds) {
    // The hook takes itself out on its first call, so one tick is stretched and the later ticks
    // sleep normally.
    r.h.clock.set_sleep_hook({});
    r.h.clock.set_system(r.h.clock.now_system() + std::chrono::hours(1));
  });
  r.run(watchdog, 1);
  const std::int64_t resumed_at = now_secs();
  EXPECT_FALSE(watchdog.episode_open());
  // The beat is set to the time of the resume, so the hour of sleep is not taken for a stall of
  // the main thread.
  EXPECT_EQ(main_thread_beat().load(), resumed_at);
  EXPECT_EQ(last_resume_unix_secs().load(), resumed_at);
  EXPECT_EQ(r.client->events().size(), 1u);
  EXPECT_TRUE(r.h.lines_starting("main-thread: recovered").empty());

  // A long hang later: episode 2, with the time since the resume.
  r.run(watchdog, 24);
  const auto events = r.client->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].extras.at("main_thread.episode_sequence"), 2);
  EXPECT_EQ(events[1].extras.at("main_thread.stalled_for_seconds"), 120);
  // Equal to the stall because the beat and the resume time were set to the same second.
  EXPECT_EQ(events[1].extras.at("power.seconds_since_resume"), 120);
  EXPECT_TRUE(events[1].extras.at("power.seconds_since_resume").is_number_unsigned());
}

TEST(HangWatchdog, AnOlderResumeTimeNeverLowersTheSharedValue) {
  SharedValues values;
  last_resume_unix_secs().store(5000);
  // The call returns the value that stands afterwards, so an older time of 4000 gives back 5000.
  // Two watchers write this value, and the later resume must win whichever of them writes last.
  EXPECT_EQ(raise_to_at_least(last_resume_unix_secs(), 4000), 5000);
  EXPECT_EQ(last_resume_unix_secs().load(), 5000);
  raise_to_at_least(last_resume_unix_secs(), 6000);
  EXPECT_EQ(last_resume_unix_secs().load(), 6000);
}

TEST(HangWatchdog, AClockSetBackCountsAsHealthy) {
  SharedValues values;
  log::LogCapture log;
  HangWatchdog watchdog(10'000);
  watchdog.sleep_started(10'000);
  // The beat lies 3595 s ahead of the clock, so its age is negative. That must neither open an
  // episode nor, as a huge unsigned number, pass for a long stall or a resume.
  EXPECT_FALSE(watchdog.tick(10'005 - 3600, 10'000));
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(last_resume_unix_secs().load(), 0);
}

// A slow report (the 2.6 s flush) is no part of the next tick's sleep: the running
// episode stays one episode and no resume is recorded.
TEST(HangWatchdog, ASlowFlushNeverCountsAsAResume) {
  WatchdogRun r;
  // Half a second into a whole second, so the flush crosses a second boundary.
  r.h.clock.set_system(r.h.clock.now_system() + std::chrono::milliseconds(500));
  // The report at 20 s leaves the clock 2.6 s further on. Measured from before that report, the
  // next tick would seem to have lasted 7.6 s instead of 5.
  r.flush_takes = std::chrono::milliseconds(2600);
  const std::int64_t start = now_secs();
  main_thread_beat().store(start);
  HangWatchdog watchdog(start);
  // 150 s of sleep and two flushes come to about 155 s, enough for the crossings at 20 and 120 s
  // and far from the one at 600.
  r.run(watchdog, 30);
  EXPECT_EQ(last_resume_unix_secs().load(), 0);
  const auto events = r.client->events();
  ASSERT_EQ(events.size(), 2u);  // 20 s and 120 s of one episode
  EXPECT_EQ(events[0].extras.at("main_thread.episode_sequence"), 1);
  EXPECT_EQ(events[1].extras.at("main_thread.episode_sequence"), 1);
  EXPECT_TRUE(watchdog.episode_open());
}

TEST(HangWatchdog, UnreadableMemoryIsSaidAndTheReportStillGoes) {
  WatchdogRun r;
  r.h.desktop.fail_operation(platform::headless::Op::SystemMemory, "no meminfo");
  // Called directly, without a watchdog or a gate, so neither the stall length nor a budget can
  // hold the report back. The false asks for no flush, hence the empty list below.
  report_main_thread_hang(*r.h.app, r.hub, HangEvent::Recovered, "Main thread recovered after a hang", 30, 4, false,
                          r.flush);
  const auto events = r.client->events();
  ASSERT_EQ(events.size(), 1u);
  // The tag tells an unreadable snapshot from a missing one, while the numbers themselves are left
  // out.
  EXPECT_EQ(events[0].tags.at("system_memory.snapshot"), "unavailable");
  EXPECT_FALSE(events[0].extras.contains("system_memory.total_mb"));
  EXPECT_TRUE(r.flushes.empty());
}

// The watchdog on its own thread while the main loop is held: the beats queue up and all
// run once the loop runs again.
TEST(HangWatchdog, BeatsPostedWhileTheLoopIsHeldAllRunAfterItsRelease) {
  WatchdogRun r;
  const std::int64_t start = now_secs();
  main_thread_beat().store(start);
  HangWatchdog watchdog(start);
  std::thread watchdog_thread([&] { r.run(watchdog, 6); });
  // Joined before anything is checked: the flush list and the clock are then no longer in use by
  // the other thread.
  watchdog_thread.join();
  // Posting alone does not move the beat; a beat counts when the main loop runs it.
  EXPECT_EQ(main_thread_beat().load(), start);
  // One beat is posted for each of the six ticks, however many still wait unrun.
  EXPECT_EQ(r.h.desktop.pump(), 6u);
  EXPECT_EQ(main_thread_beat().load(), start + 30);
  EXPECT_EQ(r.client->events().size(), 1u);  // the 20 s crossing, from the watchdog's thread
}

TEST(HangWatchdog, StartingSeedsTheBeatAndAFailedStartIsFatal) {
  SharedValues values;
  Harness h;
  // Accepts the thread without running its body, so the beat seen below can come from the start
  // call alone. A beat still at zero would give the first tick an age of decades.
  h.state().neighbours.start_thread = [](std::function<void()>) { return true; };
  start_hang_watchdog(*h.app);
  EXPECT_EQ(main_thread_beat().load(), now_secs());
  // The block runs in a child process, so the refusing start_thread set inside it does not reach
  // this test's harness. The text must appear in the child's error output.
  EXPECT_DEATH(
      {
        h.state().neighbours.start_thread = [](std::function<void()>) { return false; };
        start_hang_watchdog(*h.app);
      },
      "hang watchdog");
}

// An in-progress report through the real crash client to the stand-in endpoint: the
// numbers arrive as JSON integers, the identifier as a string, and the flush sends it.
TEST(HangWatchdog, AnInProgressReportReachesTheCrashEndpointFlushed) {
  SharedValues values;
  Harness h;
  tessaran::testing::StandInServer server;
  server.route("POST", "/api/43/envelope/", tessaran::testing::Reply::json(200, R"({"id":"x"})"));
  // Comes before the crash client is started, so the client picks up the settings that let it
  // reach this server.
  server.install_client_settings();
  // The lookup answers nothing for any name, so the machine's own settings cannot change the
  // options.
  crash::CrashOptions options =
      crash::default_crash_options([](const char*) -> std::optional<std::string> { return std::nullopt; });
  // The 43 at the end is the project and has to match the path routed above, or the envelope would
  // find no route.
  options.dsn = "https://0123456789abcdef0123456789abcdef@sentry.tessaran.test/43";
  auto guard = crash::start_crash_reporting_with(std::move(options));
  ASSERT_TRUE(guard) << guard.error();
  // Forked after the crash client has started, so that the hub carries it; a fork made earlier
  // would have nowhere to send the report.
  const std::unique_ptr<report::Hub> hub = report::process_hub().fork();
  report_main_thread_hang(*h.app, *hub, HangEvent::InProgress, "main thread unresponsive (hang in progress)", 20, 1,
                          true);
  // The default flush waited for the send: the envelope is there already.
  std::vector<tessaran::testing::ParsedEnvelope> envelopes;
  // A request whose body is no envelope is passed over, so the count below is of envelopes and not
  // of requests.
  for (const auto& request : server.requests()) {
    if (auto parsed = tessaran::testing::parse_envelope(request.body)) envelopes.push_back(*parsed);
  }
  ASSERT_EQ(envelopes.size(), 1u);
  const auto& extra = envelopes[0].event.at("extra");
  EXPECT_TRUE(extra.at("main_thread.stalled_for_seconds").is_number_integer());
  EXPECT_EQ(extra.at("main_thread.stalled_for_seconds"), 20);
  EXPECT_TRUE(extra.at("main_thread.episode_sequence").is_number_integer());
  EXPECT_TRUE(extra.at("main_thread.episode_id").is_string());
  EXPECT_EQ(envelopes[0].event.at("tags").at("main_thread.event"), "in-progress");
  // Closed while the server is still alive, so anything left in the queue has somewhere to go, for
  // at most 2 s.
  guard->client().close(std::chrono::seconds(2));
}

// ---------------------------------------------------------------------------
// Resume watcher

TEST(ResumeWatcher, GapOfAWallClockBeyondTheSleep) {
  using namespace std::chrono;
  struct Row {
    nanoseconds wall;
    nanoseconds slept;
    // The wall time less the time slept, in whole seconds rounded down: 239.9 - 60 is 179.9 and
    // gives 179, one short of a resume. A negative difference gives 0, since it would wrap round
    // in an unsigned value.
    std::uint64_t gap;
  };
  const std::vector<Row> rows{
      {seconds(239), seconds(60), 179},
      {milliseconds(239'900), seconds(60), 179},
      {seconds(240), seconds(60), 180},
      {seconds(3660), seconds(60), 3600},
      {seconds(-3600), seconds(60), 0},
      {seconds(30), seconds(60), 0},
      // The system's wake signal ended the sleep after 10 s.
      {seconds(250), seconds(10), 240},
      {seconds(100), seconds(10), 90},
  };
  for (const Row& row : rows) EXPECT_EQ(resume_gap_secs(row.wall, row.slept), row.gap) << row.wall.count();
}

struct ResumeRun {
  SharedValues values;
  Harness h;
  // Replaces the cookie read with an empty summary, so a re-check held by the harness can be run
  // later, and uses up any wake that is still pending.
  ResumeRun() {
    h.state().neighbours.read_session_cookies =
        [](const framework::App&, std::string_view) -> Result<SessionCookieSummary> { return SessionCookieSummary{}; };
    (void)wake_pending_cleared();
  }
  // A wake left by an earlier case would end the next sleep at once.
  static bool wake_pending_cleared() {
    // Sets a wake first, so the sleep below returns at once whether or not one was pending
    // already. That sleep uses it up, and the next one lasts its full time.
    wake_resume_watcher();
    return resume_watcher_sleep() == std::chrono::nanoseconds::zero();
  }
  // The wall clock jumps by `jump` during the next sleep.
  void jump_during_next_sleep(std::chrono::seconds jump) {
    // Sets the system time alone, on top of what the sleep itself adds, so the gap the watcher
    // finds is exactly the jump.
    h.clock.set_sleep_hook([this, jump](std::chrono::nanoseconds) {
      h.clock.set_sleep_hook({});
      h.clock.set_system(h.clock.now_system() + jump);
    });
  }
};

TEST(ResumeWatcher, TwoHundredFortySecondsAcrossOneSleepIsAResume) {
  // The two sides of the limit: with the 60 s sleep the wall clock moves 239 s or 240 s, which
  // leaves a gap of 179 or 180.
  for (const std::int64_t extra : {179, 180}) {
    ResumeRun r;
    r.jump_during_next_sleep(std::chrono::seconds(extra));
    watch_system_resume(*r.h.app, 1);
    const bool resumed = extra == 180;
    EXPECT_EQ(last_resume_unix_secs().load(), resumed ? now_secs() : 0) << extra;
    EXPECT_EQ(r.h.lines_starting("power: resumed after 180s of sleep or app suspension; snapshotting webviews").size(),
              resumed ? 1u : 0u);
    EXPECT_EQ(emits(r.h).size(), resumed ? 1u : 0u);
    // The harness keeps the thread's body without running it, so this counts starts and no cookies
    // are read here.
    EXPECT_EQ(r.h.threads.size(), resumed ? 1u : 0u);  // the session re-check
  }
}

TEST(ResumeWatcher, TheSnapshotListsWebviewsByLabelThenChecksTabsThenTheSession) {
  ResumeRun r;
  // Fails a single read of a webview's address. The first webview in label order gets it, and the
  // others show that one failure does not end the snapshot.
  r.h.desktop.fail_operation(platform::headless::Op::WebviewUrl, "closing", 1);
  r.jump_during_next_sleep(std::chrono::hours(1));
  watch_system_resume(*r.h.app, 1);
  std::vector<std::string> labels;
  // Takes the text between "state[", six characters long, and the closing bracket.
  for (const auto& line : r.h.lines_starting("state[")) labels.push_back(line.substr(6, line.find(']') - 6));
  ASSERT_THAT(labels,
              ElementsAre("desktop-overlay", "explore", "home", "library", "main", "preferences", "projects", "tools"));
  const auto lines = r.h.lines_starting("state[");
  EXPECT_THAT(lines[0], HasSubstr("reason=resumed-from-suspension url=<unavailable> size=Some([800, 500])"));
  EXPECT_THAT(lines[1], Not(HasSubstr("<unavailable>")));
  EXPECT_EQ(r.h.lines_starting("power: resumed after 3600s").size(), 1u);
  EXPECT_THAT(emits(r.h), ElementsAre("emit:tessaran://tab-health-check {\"reason\":\"system-resumed\"}"));
  // The re-check runs here for the first time, so its breadcrumb depends on the thread having been
  // started by the resume.
  r.h.run_threads();
  EXPECT_THAT(crumbs(r.h), ElementsAre("recheck system-resumed: 0 cookie(s), raw_refresh=false []"));
}

TEST(ResumeWatcher, URLsAreLoggedWithoutQueryOrCredentials) {
  ResumeRun r;
  r.h.add_child("secret", "https://user:pw@app.tessaran.test/path?code=abc#frag");
  log::LogCapture raw(log::Level::Debug);
  log_webview_states(*r.h.app, "resumed-from-suspension");
  // The checks in the loop hold trivially if no line for this webview was written, so the line
  // itself has to be seen too.
  bool seen = false;
  for (const auto& record : raw.records()) {
    if (record.message.find("state[secret]") == std::string::npos) continue;
    seen = true;
    EXPECT_EQ(record.message.find("code"), std::string::npos);
    EXPECT_EQ(record.message.find("pw"), std::string::npos);
    EXPECT_EQ(record.message.find("frag"), std::string::npos);
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(loggable_webview_url("https://user:pw@app.tessaran.test/path?code=abc#frag"),
            "https://app.tessaran.test/path");
}

TEST(ResumeWatcher, AClockSetBackIsNoResumeAndBecomesTheNewReference) {
  ResumeRun r;
  r.jump_during_next_sleep(-std::chrono::hours(1));
  // The first round sees the wall clock move by -3540 s. The next two measure from the new time
  // and find an ordinary 60 s each.
  watch_system_resume(*r.h.app, 3);
  EXPECT_EQ(last_resume_unix_secs().load(), 0);
  EXPECT_TRUE(emits(r.h).empty());
}

TEST(ResumeWatcher, SlowHandlingNeverCountsOneResumeTwice) {
  ResumeRun r;
  // The main thread answers the snapshot slowly: the handling takes 200 s.
  r.h.state().neighbours.emit_to_main = [&r](const framework::App&, std::string_view event,
                                             framework::Json payload) -> Result<void> {
    r.h.trace.add("emit:" + std::string(event) + " " + payload.dump());
    // The reference time must be taken after the handling. Taken before it, the second round would
    // see 260 s against a sleep of 60 s, a gap of 200, and report the same resume again.
    r.h.clock.advance(std::chrono::seconds(200));
    return {};
  };
  r.jump_during_next_sleep(std::chrono::seconds(300));
  watch_system_resume(*r.h.app, 3);
  EXPECT_EQ(emits(r.h).size(), 1u);
}

TEST(ResumeWatcher, TheSystemsWakeSignalEndsTheSleepEarly) {
  for (const std::int64_t suspended : {100, 300}) {
    ResumeRun r;
    // Called for what it sets up besides the thread: the desktop's resume notice has to be
    // connected to the watcher's wake.
    start_system_resume_watcher(*r.h.app);  // the thread body is held by the harness
    r.h.threads.clear();
    // Suspended during the sleep, then logind's PrepareForSleep(false) ends it at once.
    r.h.desktop.system_resume();
    // The wake is already pending, so hardly any time counts as slept and the gap is the whole
    // jump: 100 stays below 180, and 300 is a resume. Without the wake the sleep would last its
    // full 60 s.
    r.jump_during_next_sleep(std::chrono::seconds(suspended));
    watch_system_resume(*r.h.app, 1);
    EXPECT_EQ(emits(r.h).size(), suspended >= 180 ? 1u : 0u) << suspended;
  }
}

// Asked to stop at the end of the run, the watcher's thread ends though the event loop
// still lives (its sleeps then end at once).
TEST(ResumeWatcher, TheEndOfTheRunEndsItsThread) {
  ResumeRun r;
  // Without a number of rounds the loop goes on until it is asked to stop. The body uses r by
  // reference, so the thread must have ended before r goes.
  ASSERT_TRUE(threads::spawn_background("resume-watcher", [&r] { watch_system_resume(*r.h.app); }));
  EXPECT_TRUE(threads::stop_background_threads(std::chrono::seconds(60)));
}

TEST(ResumeWatcher, AFailedStartIsFatal) {
  ResumeRun r;
  r.h.threads_start = false;
  EXPECT_DEATH(start_system_resume_watcher(*r.h.app), "system-resume watcher");
}

// ---------------------------------------------------------------------------
// Session re-check

struct RecheckRun {
  SharedValues values;
  Harness h;
  std::int64_t signed_out = 0;
  std::int64_t cooldown = 0;
  Result<SessionCookieSummary> cookies = SessionCookieSummary{};
  std::vector<std::string> callers;
  // The readers look at the members on each call, so a test can change a time or the cookies after
  // the harness is built. They hold this, so the struct must not be moved.
  RecheckRun() {
    auto& n = h.state().neighbours;
    n.signed_out_at_unix_secs = [this] { return signed_out; };
    n.cooldown_until_unix_secs = [this] { return cooldown; };
    n.read_session_cookies = [this](const framework::App&, std::string_view caller) {
      callers.emplace_back(caller);
      return cookies;
    };
  }
  // Counts the bodies the harness holds, so a re-check counts as started before it has read
  // anything.
  std::size_t started() const { return h.threads.size(); }
};

TEST(SessionRecheck, SpacingOfThreeHundredSecondsFromTheClaim) {
  RecheckRun r;
  spawn_session_recheck(*r.h.app, kWindowFocusedReason);
  const std::int64_t claimed = now_secs();
  EXPECT_EQ(last_session_recheck_unix_secs().load(), claimed);
  r.h.clock.advance(std::chrono::seconds(10));
  // Refused, and the claim stays at its first time. Had this call moved it to T + 10, the one at T
  // + 300 would come too early.
  spawn_session_recheck(*r.h.app, kWindowFocusedReason);
  r.h.clock.advance(std::chrono::seconds(289));  // T + 299
  // Another reason does not help: focus and resume share the same claim.
  spawn_session_recheck(*r.h.app, kSystemResumedReason);
  EXPECT_EQ(r.started(), 1u);
  r.h.clock.advance(std::chrono::seconds(1));  // T + 300
  spawn_session_recheck(*r.h.app, kSystemResumedReason);
  EXPECT_EQ(r.started(), 2u);
  EXPECT_EQ(last_session_recheck_unix_secs().load(), claimed + 300);
}

TEST(SessionRecheck, SignOutQuietAndCooldownHoldItOffWithoutAClaim) {
  struct Row {
    const char* name;
    std::int64_t signed_out_ago;     // < 0: none
    std::int64_t cooldown_from_now;  // < -1000: none
    bool starts;
  };
  const std::vector<Row> rows{
      {"sign-out 59 s ago", 59, -2000, false}, {"sign-out 60 s ago", 60, -2000, true},
      {"no sign-out", -1, -2000, true},        {"sign-out stamped ahead of the clock", -10, -2000, false},
      {"cooldown ends now", -1, 0, true},      {"cooldown ends in a second", -1, 1, false},
  };
  for (const Row& row : rows) {
    RecheckRun r;
    const std::int64_t now = now_secs();
    // -1 becomes the zero that means no sign-out. -10 gives a stamp ten seconds in the future,
    // which counts as a fresh sign-out and holds the re-check off.
    r.signed_out = row.signed_out_ago == -1 ? 0 : now - row.signed_out_ago;
    r.cooldown = row.cooldown_from_now < -1000 ? 0 : now + row.cooldown_from_now;
    spawn_session_recheck(*r.h.app, kWindowFocusedReason);
    EXPECT_EQ(r.started(), row.starts ? 1u : 0u) << row.name;
    // A refused call leaves the claim at zero, so the first call after the quiet time can start at
    // once instead of waiting another 300 s.
    EXPECT_EQ(last_session_recheck_unix_secs().load(), row.starts ? now : 0) << row.name;
  }
}

TEST(SessionRecheck, AClockSetBackKeepsTheClaimUntilItIsPassedByThreeHundredSeconds) {
  RecheckRun r;
  spawn_session_recheck(*r.h.app, kWindowFocusedReason);
  r.h.clock.set_system(r.h.clock.now_system() - std::chrono::hours(1));
  // Makes up the lost hour and adds 299 s, so the clock stands at the claim plus 299. Until then
  // the claim lay ahead of the clock or less than 300 s behind it.
  r.h.clock.advance(std::chrono::seconds(3600 + 299));
  spawn_session_recheck(*r.h.app, kWindowFocusedReason);
  EXPECT_EQ(r.started(), 1u);
  r.h.clock.advance(std::chrono::seconds(1));
  spawn_session_recheck(*r.h.app, kWindowFocusedReason);
  EXPECT_EQ(r.started(), 2u);
}

TEST(SessionRecheck, TwoCallersAtOnceMakeOneClaim) {
  RecheckRun r;
  std::atomic<int> starts{0};
  // A plain atomic count in place of the harness's list of threads, because two threads may get
  // here together.
  r.h.state().neighbours.start_thread = [&starts](std::function<void()>) {
    ++starts;
    return true;
  };
  for (int round = 0; round < 50; ++round) {
    // The claim of the round before would refuse both callers, so each round starts without one.
    last_session_recheck_unix_secs().store(0);
    starts = 0;
    std::barrier gate(2);
    auto call = [&](std::string_view reason) {
      // Both threads wait here and go on together, which makes them likely to read the old claim
      // at the same moment. A check followed by a separate store could then let both start; the
      // rounds give that overlap many chances.
      gate.arrive_and_wait();
      spawn_session_recheck(*r.h.app, reason);
    };
    std::thread focus(call, kWindowFocusedReason);
    std::thread resume(call, kSystemResumedReason);
    focus.join();
    resume.join();
    ASSERT_EQ(starts.load(), 1) << round;
  }
}

TEST(SessionRecheck, OneSessionBreadcrumbSaysWhatTheReadFound) {
  RecheckRun r;
  r.cookies = fail("jar unreadable");
  // Runs the body directly, without the spacing or a claim, so two reads can follow each other at
  // once.
  run_session_recheck(*r.h.app, "system-resumed");
  r.cookies = SessionCookieSummary{2, true, "QX_REFRESH (app.tessaran.test) session abcd1234 12"};
  run_session_recheck(*r.h.app, "window-focused");
  EXPECT_THAT(r.callers, ElementsAre("session_recheck", "session_recheck"));
  const auto all = crumbs(r.h);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], "session recheck (system-resumed) could not read cookies: jar unreadable");
  // Checked up to the opening bracket; the form of the cookie details after it is left open here.
  EXPECT_THAT(all[1], HasSubstr("recheck window-focused: 2 cookie(s), raw_refresh=true ["));
}

TEST(SessionRecheck, AThreadThatCannotStartLeavesABreadcrumbAndTheClaim) {
  RecheckRun r;
  r.h.threads_start = false;
  spawn_session_recheck(*r.h.app, kWindowFocusedReason);
  // The claim is made before the thread is started and is not given back, so a failing start is
  // not tried again on each focus gain.
  EXPECT_EQ(last_session_recheck_unix_secs().load(), now_secs());
  EXPECT_THAT(crumbs(r.h), ElementsAre("session recheck (window-focused) could not start its thread"));
}

TEST(SessionRecheck, TwoFocusGainsTenSecondsApartAskTwiceAndReadOnce) {
  RecheckRun r;
  r.h.emit_error = "no page";  // a failed emit is dropped
  for (int i = 0; i < 2; ++i) {
    // The tab check has no spacing of its own: it is asked for on both gains, while the re-check
    // is refused the second time, 10 s after its claim.
    request_tab_health_check(*r.h.app, kWindowFocusedReason);
    spawn_session_recheck(*r.h.app, kWindowFocusedReason);
    r.h.clock.advance(std::chrono::seconds(10));
  }
  EXPECT_THAT(emits(r.h), ElementsAre("emit:tessaran://tab-health-check {\"reason\":\"window-focused\"}",
                                      "emit:tessaran://tab-health-check {\"reason\":\"window-focused\"}"));
  EXPECT_EQ(r.started(), 1u);
  r.h.run_threads();
  EXPECT_THAT(crumbs(r.h), ElementsAre("recheck window-focused: 0 cookie(s), raw_refresh=false []"));
}

// ---------------------------------------------------------------------------
// Ctrl watcher

struct CtrlRun {
  SharedValues values;
  Harness h;
  // The held state as last decided. The step gets it as an argument and returns the next one, so
  // forgetting to store it would repeat events.
  bool last = false;
  // Sets both keys together, so a call without the second argument also lets go of Shift.
  void ctrl(bool down, bool shift = false) { h.desktop.set_modifiers({.control = down, .shift = shift}); }
  void focus(const std::string& label, bool in) {
    platform::WindowEvent event;
    event.kind = platform::WindowEvent::Kind::Focused;
    event.focused = in;
    h.desktop.fire_window_event(label, event);
  }
  // An error in the step makes value() fail, so a broken read cannot pass for an unchanged state.
  void sample() { last = modifier_watch_step(*h.app, last).value(); }
};

TEST(CtrlWatcher, EmitsOnlyChangesOfCtrlHeldWithTheShellWindowInFront) {
  CtrlRun r;
  r.sample();
  r.ctrl(false, true);  // Shift alone
  r.sample();
  EXPECT_TRUE(emits(r.h).empty());
  r.ctrl(true);  // Ctrl with another window in front
  r.sample();
  EXPECT_TRUE(emits(r.h).empty());
  r.focus("main", true);
  r.sample();
  r.sample();  // held for long: one event
  // Shift added to a held Ctrl changes nothing: the state asks about Ctrl and the window in front.
  r.ctrl(true, true);
  r.sample();
  // Ctrl stays down, but the shell window loses the front, which ends the held state. Coming back
  // with the key still down starts it again.
  r.focus("main", false);
  r.sample();
  r.focus("main", true);
  r.sample();
  r.ctrl(false);
  r.sample();
  EXPECT_THAT(emits(r.h),
              ElementsAre("emit:tessaran://modifier-held-changed true", "emit:tessaran://modifier-held-changed false",
                          "emit:tessaran://modifier-held-changed true", "emit:tessaran://modifier-held-changed false"));
}

TEST(CtrlWatcher, AFailedEmitStillMovesTheLastState) {
  CtrlRun r;
  r.ctrl(true);
  r.focus("main", true);
  // The harness still traces an emit that it then fails, so the attempt can be counted below.
  r.h.emit_error = "page gone";
  r.sample();
  r.h.emit_error.reset();
  // The emit would work now, but the state has already moved to held, so nothing is sent again.
  // One attempt in all shows it.
  r.sample();
  EXPECT_EQ(emits(r.h).size(), 1u);
  EXPECT_TRUE(r.last);
}

TEST(CtrlWatcher, NoShellWindowIsNotHeld) {
  CtrlRun r;
  r.ctrl(true);
  r.focus("main", true);
  r.sample();
  ASSERT_TRUE(r.h.app->get_window("main")->destroy());
  // Lets the desktop finish the destruction, so the next sample finds no window. Ctrl is still
  // down, and the held state has to end without a focus event.
  r.h.desktop.run_until_idle();
  r.sample();
  EXPECT_THAT(emits(r.h),
              ElementsAre("emit:tessaran://modifier-held-changed true", "emit:tessaran://modifier-held-changed false"));
}

TEST(CtrlWatcher, WithCtrlUpASampleReadsTheKeysOnly) {
  CtrlRun r;
  r.focus("main", true);
  const auto before = r.h.desktop.operations().size();
  r.sample();
  const auto ops = r.h.desktop.operations();
  // With Ctrl up the answer is already no, so the window is not asked whether it is in front and
  // the sample costs a single call.
  ASSERT_EQ(ops.size(), before + 1);
  EXPECT_EQ(ops.back(), platform::headless::Op::SystemModifierKeys);
}

// Started, the watcher looks only when the desktop says a key or a focus changed: no thread,
// no timer. A second start replaces the first, so nothing is told twice.
TEST(CtrlWatcher, TheDesktopsNoticesDriveItWithoutAThreadOrATimer) {
  CtrlRun r;
  const auto threads_before = threads::background_threads_running();
  start_modifier_watch(*r.h.app);
  start_modifier_watch(*r.h.app);
  EXPECT_EQ(threads::background_threads_running(), threads_before);
  const auto started = r.h.clock.now_steady();
  // Needs no sample: the desktop's notice runs the step at once. Ctrl without the shell window in
  // front emits nothing.
  r.ctrl(true);  // another window in front
  EXPECT_TRUE(emits(r.h).empty());
  // The focus notice alone brings the first event, as Ctrl is already down.
  r.focus("main", true);
  r.ctrl(true, true);  // still held
  r.ctrl(false);
  r.focus("main", false);
  // The window has lost the front by now, so this press adds no third event.
  r.ctrl(true);
  EXPECT_THAT(emits(r.h),
              ElementsAre("emit:tessaran://modifier-held-changed true", "emit:tessaran://modifier-held-changed false"));
  // Time has not moved on the fake clock, so nothing slept or waited on it between the notices and
  // the events.
  EXPECT_EQ(r.h.clock.now_steady(), started);
}

}  // namespace
}  // namespace tessaran::health::testing
