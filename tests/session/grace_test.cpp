/*
 * Tests what happens when a tab ends up on the log-in page: the session is repaired from the
 * vault, left alone or declared expired. Checks enter after a grace period, through a page's
 * report of being anonymous, or straight at the repair step. A local product server accepts one
 * cookie value, a headless desktop hosts the app, and a fake clock moves the time windows. Results
 * show in the app's events, the reports, the breadcrumbs and the callbacks installed as
 * neighbours. Repair state outlives a call, so the order and spacing of calls in a test matter.
 */
#include "session/grace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/log_capture.h"
#include "fake_clock.h"
#include "platform/headless/headless_platform.h"
#include "product_server.h"
#include "session_fixture.h"

namespace tessaran::session {
namespace {

using namespace testing_support;
using tessaran::testing::ProductServer;
using tessaran::testing::Reply;
using ::testing::Contains;

// Grants each request, so that access rules cannot influence the outcome of these tests.
class AllowAll final : public framework::AccessControl {
 public:
  Result<void> check(std::string_view, const framework::Caller&) const override { return {}; }
  Result<void> add_capability(std::string_view) override { return {}; }
};

constexpr const char* kLogIn = "https://www.tessaran.test/log-in";

// Builds a running app with a "main" window and a "home" tab on the log-in page. Each test starts
// with a good session in the vault and none in the jar, the state of a session whose cookies were
// lost.
class GraceTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // Without this, a repair made by an earlier test could make the first one here look like a
    // repeat.
    reset_heal_state_for_test();
    product_api::set_api_base_for_test(product.api_base());
    // Comes after the new base, so that the verify URL leads to the local server.
    reset_session_verify_url_for_test();
    product.require_session_cookie("good-refresh");

    framework::AppBuilder builder;
    builder.identifier("com.example.grace-test")
        .local_scheme("tessaran-app")
        .access_control(std::make_shared<AllowAll>());
    auto built = std::move(builder).build(desktop);
    ASSERT_TRUE(built) << built.error().text;
    app.emplace(*built);
    app->start();
    // Lets the start-up work finish before a window is asked for; the tab then needs the "main"
    // window to exist.
    desktop.run_until_idle();
    platform::WindowSpec spec;
    spec.webview.label = "main";
    spec.webview.url = "tessaran-app://localhost/index.html";
    ASSERT_TRUE(app->create_window(spec));
    platform::ChildWebviewSpec tab;
    // This label is the tab id that turns up in the "nav[home]" breadcrumbs and in the healed
    // event.
    tab.webview.label = "home";
    tab.webview.url = kLogIn;
    ASSERT_TRUE(app->add_child_webview("main", tab));
    desktop.run_until_idle();

    for (const char* name : {"tessaran://auth-session-expired", "tessaran://session-healed"}) {
      // Events are flattened to name, space, payload, so a test can compare one string. The lock
      // is there because a handler may run off the test thread.
      app->listen(name, [this](const framework::Event& event) {
        std::lock_guard<std::mutex> lock(events_mutex);
        events.push_back(event.name + " " + event.payload.dump());
      });
    }
    // The callbacks capture this fixture, so TearDown has to replace them before it goes away. The
    // empty last entry shows that a callback may be left out.
    install_session_neighbours(SessionNeighbours{
        .is_log_in_page = [](const Url& url) { return url.path() == "/log-in"; },
        .restore_tab_location = [this](const framework::App&, const std::string& label) { restored.push_back(label); },
        .forget_recorded_tab_urls = [this](const framework::App&) { ++forgotten; },
        .server_error_cooldown_until = [this] { return cooldown.load(); },
        .discard_settings_snapshot = {}});
    save_session_vault({stored("QX_REFRESH", "good-refresh")});
  }
  void TearDown() override {
    install_session_neighbours({});
    SessionTest::TearDown();
  }

  // The default generation equals the counter's starting value of 1, so the check is current until
  // a test raises the counter.
  SignedOutGraceCheck grace(std::uint64_t generation = 1) {
    return SignedOutGraceCheck{*app, "home", counter, generation};
  }
  // Returns a copy taken under the lock, so callers can walk it while handlers keep adding.
  std::vector<std::string> seen_events() {
    std::lock_guard<std::mutex> lock(events_mutex);
    return events;
  }
  // Compares the start of the entry, because the payload follows the name.
  bool expired() {
    for (const auto& e : seen_events()) {
      if (e.starts_with("tessaran://auth-session-expired")) return true;
    }
    return false;
  }

  testing::FakeClock clock;
  ProductServer product;
  platform::headless::HeadlessPlatform desktop;
  // Declared after the desktop and therefore destroyed before it. The destructor stops the app
  // first, while the members it uses still exist.
  std::optional<framework::App> app;
  // A pool job may hold the app a moment after its answer: once stopped, its last handle
  // may go after the desktop.
  ~GraceTest() override {
    if (app) app->stop();
  }
  std::shared_ptr<std::atomic<std::uint64_t>> counter = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::vector<std::string> restored;  // written on the test thread or under wait_until
  std::atomic<int> forgotten{0};
  std::atomic<std::int64_t> cooldown{0};
  std::mutex events_mutex;
  std::vector<std::string> events;  // guarded by events_mutex
};

TEST_F(GraceTest, SupersededCheckDoesNothing) {
  log::LogCapture logs(log::Level::Debug);
  ++*counter;  // a newer navigation
  check_signed_out_grace(grace(1));
  EXPECT_THAT(logs.messages(), Contains("nav[home]: superseded by a newer navigation, skipping expiry check"));
  // The counter is at 2 and the check carries 1, so it stops before asking the backend or
  // announcing anything.
  EXPECT_TRUE(product.requests().empty());
  EXPECT_TRUE(seen_events().empty());
}

TEST_F(GraceTest, QuietWindowAndCooldownEdges) {
  // 55 s plus the 5 s sleep makes 60 s, when the quiet window has just closed, so the check goes
  // on and asks the backend once.
  signed_out_at() = unix_now_secs() - 55;
  check_signed_out_grace(grace());  // sleeps 5 s on the fake clock first: 60 s
  EXPECT_FALSE(has_breadcrumb_starting("nav[home]: signed-out check skipped, the user signed out"));
  EXPECT_EQ(product.requests_to("/auth/verify").size(), 1u);
  // The first check may have left repair state behind; clearing it lets the next case depend on
  // the quiet window alone.
  reset_heal_state_for_test();

  // One second less lands on 59 s, still inside the window, and the check gives up.
  signed_out_at() = unix_now_secs() - 54;  // 59 s after the sleep
  check_signed_out_grace(grace());
  EXPECT_TRUE(has_breadcrumb_starting("nav[home]: signed-out check skipped, the user signed out"));
  signed_out_at() = 0;

  cooldown = unix_now_secs() + 6;  // now + 1 after the sleep
  check_signed_out_grace(grace());
  EXPECT_TRUE(has_breadcrumb_starting("nav[home]: signed-out check skipped, server-error cooldown active"));
  // The cooldown ends at its own timestamp: one second ahead of the clock still blocks, equal does
  // not.
  cooldown = unix_now_secs() + 5;  // equal to now after the sleep: proceeds
  // The earlier case has already made requests, so the test looks for growth rather than a fixed
  // count.
  const auto before = product.requests_to("/auth/verify").size();
  check_signed_out_grace(grace());
  EXPECT_GT(product.requests_to("/auth/verify").size(), before);
}

TEST_F(GraceTest, LostCookiesAreHealedFromTheVault) {
  // The jar lost the session; the vault still has it and the backend confirms it.
  check_signed_out_grace(grace());
  EXPECT_TRUE(reports->reported_operation("session.heal"));
  // A repair has several visible parts: the vault's cookie is back in the jar, the tab's location
  // is restored and the app is told which tab was healed.
  EXPECT_EQ(restored, std::vector<std::string>{"home"});
  EXPECT_THAT(seen_events(), Contains("tessaran://session-healed {\"healedTabId\":\"home\"}"));
  EXPECT_EQ(jar->cookies().size(), 1u);
  EXPECT_FALSE(expired());
}

TEST_F(GraceTest, UnsureBackendExpiresOnGraceButNotOnAnonymousReports) {
  jar->add(jar_cookie("QX_REFRESH", "good-refresh"));
  // A 503 neither confirms nor rejects the session, which leaves the decision to the kind of
  // signal that started the check.
  product.script("GET", "/auth/verify", Reply::text(503, "down"), 2);
  // A page's own claim to be anonymous is weak evidence, so with the backend in doubt nobody is
  // signed out.
  expire_anonymous_webview_session({*app, "home", *Url::parse(kLogIn)});
  EXPECT_TRUE(has_breadcrumb_starting(
      "anonymous report from tab home: backend could not confirm session liveness; not signing out"));
  EXPECT_FALSE(expired());

  // The log-in address outlasting the grace period weighs more: the same doubt now ends in expiry,
  // which also drops the recorded tab addresses once.
  check_signed_out_grace(grace());
  EXPECT_TRUE(expired());
  EXPECT_EQ(forgotten.load(), 1);
  bool warned = false;
  for (const auto& m : reports->messages())
    warned = warned || m.starts_with("session expired: signed-out URL survived");
  EXPECT_TRUE(warned);
}

TEST_F(GraceTest, RejectedSessionExpiresAnAnonymousTab) {
  // The server accepts "good-refresh" alone, so this value gets a definite rejection, unlike the
  // 503 above.
  jar->add(jar_cookie("QX_REFRESH", "revoked"));
  expire_anonymous_webview_session({*app, "home", *Url::parse(kLogIn)});
  EXPECT_TRUE(reports->reported_operation("session.expired"));
  EXPECT_TRUE(expired());
  // Expiry also deletes the vault saved in SetUp; otherwise a later repair could bring the session
  // back from it.
  EXPECT_FALSE(std::filesystem::exists(vault_file()));
}

TEST_F(GraceTest, LocalBackendRunsAnnounceNoExpiry) {
  // Set for this one call and removed right after it, so that other tests in the process do not
  // see it.
  setenv("TESSARAN_API_BASE", product.api_base().c_str(), 1);
  jar->add(jar_cookie("QX_REFRESH", "revoked"));
  check_signed_out_grace(grace());
  unsetenv("TESSARAN_API_BASE");
  // The breadcrumb shows that the check got as far as the expiry step and was stopped there, not
  // earlier.
  EXPECT_TRUE(
      has_breadcrumb_starting("signed-out URL survived the grace period: ignored because TESSARAN_API_BASE "
                              "points at a local backend"));
  EXPECT_FALSE(expired());
}

TEST_F(GraceTest, HealWindows) {
  const auto log_in = *Url::parse("https://www.tessaran.test/log-in/");
  const auto localized = *Url::parse("https://www.tessaran.test/de/log-in");
  // The first repair starts two windows that the rest of the test walks through: 20 s to settle
  // and 600 s before another repair.
  heal_signed_out_webview(*app, "home", log_in, HealSignal::SignedOutUrl);
  EXPECT_EQ(restored.size(), 1u);

  // At 19 s the tab may still be loading after the repair, so its log-in address proves nothing
  // yet.
  clock.advance(std::chrono::seconds(19));
  heal_signed_out_webview(*app, "home", log_in, HealSignal::SignedOutUrl);
  EXPECT_TRUE(has_breadcrumb_starting("session heal: tab home still signed out, repair is settling"));

  clock.advance(std::chrono::seconds(1));
  // At 20 s the settling time is over, but the localized address is not taken as proof that the
  // repair failed. Nor does an anonymous report from another tab expire the session.
  heal_signed_out_webview(*app, "home", localized, HealSignal::SignedOutUrl);
  EXPECT_TRUE(has_breadcrumb_starting("session heal: tab home still signed out after repair, leaving it alone"));
  heal_signed_out_webview(*app, "tab-other", log_in, HealSignal::PageReportedAnonymous);
  EXPECT_FALSE(expired());
  // The plain log-in address, trailing slash included, does count: the repair has failed, so
  // expiry follows instead of a second restore.
  heal_signed_out_webview(*app, "home", log_in, HealSignal::SignedOutUrl);
  EXPECT_TRUE(reports->reported_operation("session.heal-failed"));
  EXPECT_TRUE(expired());
  EXPECT_EQ(restored.size(), 1u);

  // 19 + 1 + 580 = 600 s, so the tab may be repaired again, even though an expiry came in between.
  clock.advance(std::chrono::seconds(580));  // 600 s after the first
  heal_signed_out_webview(*app, "home", log_in, HealSignal::SignedOutUrl);
  EXPECT_EQ(restored.size(), 2u);
}

TEST_F(GraceTest, RacingHealsRestoreOnce) {
  clear_session_vault();  // an empty vault still recovers the tab
  std::atomic<int> done{0};
  std::mutex restored_mutex;
  // Replaces the SetUp callback, which appends without a lock, because eight threads may reach
  // this one. The callbacks left empty show that the repair manages without them.
  install_session_neighbours(SessionNeighbours{.is_log_in_page = {},
                                               .restore_tab_location =
                                                   [&](const framework::App&, const std::string& label) {
                                                     std::lock_guard<std::mutex> lock(restored_mutex);
                                                     restored.push_back(label);
                                                   },
                                               .forget_recorded_tab_urls = {},
                                               .server_error_cooldown_until = {},
                                               .discard_settings_snapshot = {}});
  std::vector<std::thread> heals;
  for (int i = 0; i < 8; ++i) {
    heals.emplace_back([&] {
      heal_signed_out_webview(*app, "home", *Url::parse(kLogIn), HealSignal::PageReportedAnonymous);
      ++done;
    });
  }
  // Waiting through the desktop keeps its loop served while the repairs run. Joining straight away
  // would block this thread, and a repair that needs the loop could not finish.
  EXPECT_TRUE(desktop.wait_until([&] { return done.load() == 8; }));
  for (auto& t : heals) t.join();
  std::lock_guard<std::mutex> lock(restored_mutex);
  // Eight simultaneous signals for one tab lead to a single restore; the seven others must leave
  // the tab alone.
  EXPECT_EQ(restored, std::vector<std::string>{"home"});
  EXPECT_THAT(seen_events(), Contains("tessaran://session-healed {\"healedTabId\":\"home\"}"));
}

}  // namespace
}  // namespace tessaran::session
