/*
 * Runs sign-outs through a real app object on the headless desktop and checks what remains of the
 * session: the sign-out time and its marker file, the vault, the cached user data, the web stores
 * and the jar. handle_user_signed_out returns before all of this is finished; the cookie purge,
 * the vault removal and the expiry event come later, so the tests poll for them through the
 * desktop. Two tests wrap the app's jar to provoke failures, others cover the marker at start and
 * work that races a sign-out. The choice of cookies to delete is tested on its own, without an
 * app.
 */
#include "session/sign_out.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/state_files.h"
#include "fake_clock.h"
#include "platform/headless/headless_platform.h"
#include "product_server.h"
#include "session/app_cookie_jar.h"
#include "session/grace.h"
#include "session/session_state.h"
#include "session/verify_command.h"
#include "session_fixture.h"

namespace tessaran::session {
namespace {

using namespace testing_support;
using ::testing::Contains;
using ::testing::ElementsAre;

// Allows every call, so access rules cannot influence what these tests see.
class AllowAll final : public framework::AccessControl {
 public:
  Result<void> check(std::string_view, const framework::Caller&) const override { return {}; }
  Result<void> add_capability(std::string_view) override { return {}; }
};

platform::Cookie platform_cookie(std::string name, std::string domain, std::string path = "/") {
  platform::Cookie c;
  c.name = std::move(name);
  // Reads c.name because the parameter has already been moved from.
  c.value = "v-" + c.name;
  c.domain = std::move(domain);
  c.path = std::move(path);
  return c;
}

// Domain and path can be absent here, unlike in platform_cookie; the target table below needs both
// cases.
SessionCookie cookie(std::string name, std::optional<std::string> domain, std::optional<std::string> path = "/") {
  SessionCookie c;
  c.name = std::move(name);
  c.value = "x";
  c.domain = std::move(domain);
  c.path = std::move(path);
  return c;
}

// The program's own jar over the headless desktop: reads, deletions and the re-read go
// through its main loop.
class SignOutTest : public SessionTest {
 protected:
  // The order counts: the base SetUp installs its fake jar, the app is built and started, "main"
  // must exist before child webviews can be added to it, and the app's own jar then replaces the
  // fake one.
  void SetUp() override {
    SessionTest::SetUp();
    framework::AppBuilder builder;
    builder.identifier("com.example.sign-out-test")
        .local_scheme("tessaran-app")
        .access_control(std::make_shared<AllowAll>())
        .emplace_state<CachedVerifyUserData>();
    auto built = std::move(builder).build(desktop);
    ASSERT_TRUE(built) << built.error().text;
    app.emplace(*built);
    app->start();
    desktop.run_until_idle();
    platform::WindowSpec spec;
    spec.webview.label = "main";
    spec.webview.url = "tessaran-app://localhost/index.html";
    ASSERT_TRUE(app->create_window(spec));
    // Together with "main" this makes three webviews, each of which has to receive the script that
    // clears its web store.
    for (const char* label : {"home", "tab-2"}) {
      platform::ChildWebviewSpec tab;
      tab.webview.label = label;
      tab.webview.url = "https://www.tessaran.test/app";
      ASSERT_TRUE(app->add_child_webview("main", tab));
    }
    desktop.run_until_idle();
    install_cookie_jar(make_app_cookie_jar(*app));
    // Neighbours that these tests do not need stay empty. The snapshot discard fails on purpose,
    // so each sign-out here also shows that such a failure is reported and does not stop the
    // remaining steps.
    install_session_neighbours(
        SessionNeighbours{.is_log_in_page = {},
                          .restore_tab_location = {},
                          .forget_recorded_tab_urls = [this](const framework::App&) { ++forgotten; },
                          .server_error_cooldown_until = {},
                          .discard_settings_snapshot = [this](const framework::App&) -> Result<void> {
                            ++discards;
                            return fail("disk gone");
                          }});
    app->listen("tessaran://auth-session-expired", [this](const framework::Event&) { ++expired_events; });
  }
  // Purges are awaited while the app and its jar are still in place. The neighbours are then
  // removed, since their lambdas hold a pointer to this fixture.
  void TearDown() override {
    // No purge may outlive the test.
    EXPECT_TRUE(desktop.wait_until([] { return wait_for_logout_purges(std::chrono::milliseconds(0)); }));
    install_cookie_jar(nullptr);
    install_session_neighbours({});
    SessionTest::TearDown();
  }
  std::filesystem::path marker() const { return data_dir.path() / "app" / std::string(kSignedOutMarkerName); }
  // The outer result says whether the main loop answered in time, the inner one whether the
  // platform could read its cookies. Both failures look like an empty jar, so the tests expect a
  // cookie that must have stayed.
  std::vector<platform::Cookie> jar_now() {
    auto all = app->run_on_main_within(framework::kMainThreadAnswerLimit,
                                       [this] { return app->platform().webviews().all_cookies(); });
    return all && *all ? **all : std::vector<platform::Cookie>{};
  }
  // Asks with a limit of zero and leaves the waiting to the desktop, so the call never blocks on
  // the purge itself.
  bool purges_done() {
    return desktop.wait_until([] { return wait_for_logout_purges(std::chrono::milliseconds(0)); });
  }

  // Declared before the desktop and the app, and so destroyed after them.
  testing::FakeClock clock;
  platform::headless::HeadlessPlatform desktop;
  std::optional<framework::App> app;
  // A pool job may hold the app a moment after its answer: once stopped, its last handle
  // may go after the desktop.
  ~SignOutTest() override {
    if (app) app->stop();
  }
  std::atomic<int> forgotten{0};
  std::atomic<int> discards{0};
  std::atomic<int> expired_events{0};
};

TEST_F(SignOutTest, SignOutForgetsTheSessionEverywhere) {
  desktop.add_cookie(platform_cookie("QX_TOKEN", ".tessaran.test"));
  desktop.add_cookie(platform_cookie("QX_REFRESH", ".tessaran.test"));
  desktop.add_cookie(platform_cookie("QX_REFRESH", "tessaran.test"));
  save_session_vault({stored("QX_REFRESH", "r")});
  ASSERT_TRUE(std::filesystem::exists(vault_file()));
  {
    // The block releases this lock before the sign-out, which empties the same cache; holding it
    // any longer would block that step.
    auto cache = app->state<CachedVerifyUserData>().user_data.lock();
    **cache = nlohmann::ordered_json{{"id", "u-1"}};
  }
  const auto before = clock.now_steady();
  // The login-screen ask sleeps on the test clock, so it may move on during the checks.
  const std::int64_t now = unix_now_secs();

  handle_user_signed_out(*app);

  // Exact equality is possible because the time was taken on the test clock just before the
  // sign-out.
  EXPECT_EQ(signed_out_at().load(), now);
  EXPECT_TRUE(in_post_logout_quiet_window());
  // Cleared off the main thread, which a save's file work must not hold up.
  EXPECT_TRUE(desktop.wait_until([&] { return !std::filesystem::exists(vault_file()); }));
  std::ifstream in(marker());
  std::ostringstream text_read;
  text_read << in.rdbuf();
  std::string text = std::move(text_read).str();
  // The marker holds the same seconds as signed_out_at(), in decimal and without a line break.
  EXPECT_EQ(text, std::to_string(signed_out_at().load()));
  EXPECT_FALSE(app->state<CachedVerifyUserData>().user_data.lock()->get().has_value());
  EXPECT_EQ(discards.load(), 1);
  EXPECT_TRUE(reports->reported_operation("session.settings-snapshot-discard"));
  for (const char* label : {"main", "home", "tab-2"}) {
    EXPECT_THAT(desktop.evaluated_scripts(label), Contains(std::string(web_store_clear_script()))) << label;
  }

  ASSERT_TRUE(purges_done());
  // One selection, two targets, the bare domain first; the token stays.
  const auto jar_after = jar_now();
  ASSERT_EQ(jar_after.size(), 1u);
  EXPECT_EQ(jar_after[0].name, "QX_TOKEN");
  EXPECT_EQ(desktop.operation_count(platform::headless::Op::WebviewDeleteCookie), 2u);
  EXPECT_TRUE(has_breadcrumb_starting("logout purge: 2 deletion(s), 0 failed"));
  EXPECT_TRUE(has_breadcrumb_starting("logout purge: jar verified clean"));

  ASSERT_TRUE(desktop.wait_until([&] { return expired_events.load() == 1; }));
  // Measured on the test clock: the expiry event must come at least two seconds after the
  // sign-out.
  EXPECT_GE(clock.now_steady() - before, std::chrono::seconds(2));
  EXPECT_GE(forgotten.load(), 2);  // at sign-out and with the expiry event
}

TEST_F(SignOutTest, WithoutMainTheJarIsReadOnceAndTheGateReleased) {
  desktop.add_cookie(platform_cookie("QX_REFRESH", ".tessaran.test"));
  // Passes everything on to the app's jar but denies having a main webview, and counts the reads.
  struct NoMain final : CookieJarBackend {
    explicit NoMain(std::shared_ptr<CookieJarBackend> inner) : inner_(std::move(inner)) {}
    bool has_main_webview() const override { return false; }
    void get_all_cookies(std::function<void(Result<std::vector<SessionCookie>>)> reply) override {
      ++reads;
      inner_->get_all_cookies(std::move(reply));
    }
    Result<void> set_cookie(const SessionCookie& c) override { return inner_->set_cookie(c); }
    Result<void> delete_cookie(const SessionCookie& c) override { return inner_->delete_cookie(c); }
    std::shared_ptr<CookieJarBackend> inner_;
    std::atomic<int> reads{0};
  };
  auto no_main = std::make_shared<NoMain>(make_app_cookie_jar(*app));
  install_cookie_jar(no_main);
  spawn_logout_purge(*app, "logout");
  ASSERT_TRUE(purges_done());
  // Without `main` the jar itself is out of reach: the one read fails, nothing is
  // deleted or read again, and the gate is free.
  EXPECT_LE(no_main->reads.load(), 1);
  // The purge may stop before its read or at it, so either breadcrumb is accepted, just as zero or
  // one read is above.
  EXPECT_TRUE(has_breadcrumb_starting("logout purge: cookie jar unavailable") ||
              has_breadcrumb_starting("logout purge: main webview unavailable"));
  EXPECT_FALSE(has_breadcrumb_starting("logout purge: jar verified clean"));
  EXPECT_EQ(desktop.operation_count(platform::headless::Op::WebviewDeleteCookie), 0u);
  // Nothing was deleted, so the refresh cookie is still there.
  EXPECT_EQ(jar_now().size(), 1u);
}

TEST_F(SignOutTest, ClearScriptReachesEveryWebviewWhenOneFails) {
  // Fails a single script evaluation. With three webviews two must still be cleared; the scripts
  // are summed because the test does not care which one failed.
  desktop.fail_operation(platform::headless::Op::WebviewEval, "engine gone", 1);
  handle_user_signed_out(*app);
  int cleared = 0;
  for (const char* label : {"main", "home", "tab-2"}) {
    const auto scripts = desktop.evaluated_scripts(label);
    cleared += std::count(scripts.begin(), scripts.end(), std::string(web_store_clear_script()));
  }
  EXPECT_EQ(cleared, 2);
  EXPECT_TRUE(reports->reported_operation("session.web-store-clear"));
  // The steps after the failed script still have to happen: the marker, the purge and the expiry
  // event.
  EXPECT_TRUE(std::filesystem::exists(marker()));
  ASSERT_TRUE(purges_done());
  EXPECT_TRUE(desktop.wait_until([&] { return expired_events.load() == 1; }));
}

TEST_F(SignOutTest, SurvivorsAreReportedWithTheirCount) {
  // A jar that keeps what it is asked to delete.
  struct Stubborn final : CookieJarBackend {
    explicit Stubborn(std::shared_ptr<CookieJarBackend> inner) : inner_(std::move(inner)) {}
    bool has_main_webview() const override { return true; }
    void get_all_cookies(std::function<void(Result<std::vector<SessionCookie>>)> reply) override {
      inner_->get_all_cookies(std::move(reply));
    }
    Result<void> set_cookie(const SessionCookie& c) override { return inner_->set_cookie(c); }
    // Refused at once, so each target counts as failed, while reads still show the real jar, in
    // which the purge finds both cookies again.
    Result<void> delete_cookie(const SessionCookie&) override { return fail("refused"); }
    std::shared_ptr<CookieJarBackend> inner_;
  };
  desktop.add_cookie(platform_cookie("QX_REFRESH", ".tessaran.test"));
  desktop.add_cookie(platform_cookie("QX_REFRESH", "tessaran.test"));
  install_cookie_jar(std::make_shared<Stubborn>(make_app_cookie_jar(*app)));
  spawn_logout_purge(*app, "logout");
  ASSERT_TRUE(purges_done());
  EXPECT_TRUE(has_breadcrumb_starting("logout purge: 2 deletion(s), 2 failed"));
  bool found = false;
  for (const auto& event : reports->events()) {
    if (event.message != "logout: session cookies survived the purge") continue;
    found = true;
    EXPECT_EQ(event.fingerprint, std::vector<std::string>{"logout-purge-survivors"});
    EXPECT_EQ(event.extras.at("survivor_count"), 2);
    // Domains are listed without their leading dot, so the two cookies look alike and the count is
    // what tells them apart from one.
    EXPECT_EQ(event.extras.at("survivors"), "QX_REFRESH (tessaran.test), QX_REFRESH (tessaran.test)");
  }
  EXPECT_TRUE(found);
}

// A usable marker reopens the quiet window and starts a purge; any other marker is deleted and
// leaves the sign-out time at 0.
TEST_F(SignOutTest, MarkerRestoreAtStart) {
  struct Case {
    std::string text;
    bool restored;
  };
  const std::int64_t now = unix_now_secs();
  // The window is 60 seconds with the end excluded: an age of 59 is restored, an age of 60 is not.
  // Surrounding whitespace and a plus sign are tolerated, while zero, negative, empty and
  // non-numeric texts are rejected.
  const std::vector<Case> cases = {
      {std::to_string(now - 59), true},
      {" +" + std::to_string(now - 30) + "\n", true},
      {std::to_string(now - 60), false},
      {"0", false},
      {"-5", false},
      {"", false},
      {"soon", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("marker \"" + c.text + "\"");
    // A restored case leaves the time set, which would spoil the check of the next case.
    signed_out_at() = 0;
    std::filesystem::create_directories(marker().parent_path());
    // Binary mode writes the text byte for byte, including the line break in the second case.
    std::ofstream(marker(), std::ios::binary) << c.text;
    restore_logout_marker(*app, app::recent_sign_out_from_marker);
    EXPECT_EQ(std::filesystem::exists(marker()), c.restored);
    if (c.restored) {
      EXPECT_GT(signed_out_at().load(), 0);
      // The jar is empty in this test, so the purge started by the marker has nothing to delete.
      ASSERT_TRUE(purges_done());
      EXPECT_TRUE(has_breadcrumb_starting("logout purge: jar already clean"));
    } else {
      EXPECT_EQ(signed_out_at().load(), 0);
    }
  }
  EXPECT_TRUE(has_breadcrumb_starting("startup: a sign-out 59s ago still holds the quiet window open"));
  // Does nothing if the file is already gone, as it is after the last rejected case.
  std::filesystem::remove(marker());
  restore_logout_marker(*app, app::recent_sign_out_from_marker);  // no marker: nothing
  EXPECT_EQ(signed_out_at().load(), 0);
}

// Holds the backend's answer back until the user has signed out, then checks that the late "yes"
// restores nothing: no vault, no cached user, and the window stays open.
TEST_F(SignOutTest, AVerificationInFlightAtSignOutLeavesNoVaultAndTheWindowOpen) {
  tessaran::testing::ProductServer product;
  product_api::set_api_base_for_test(product.api_base());
  reset_session_verify_url_for_test();
  platform::Cookie refresh = platform_cookie("QX_REFRESH", ".tessaran.test");
  desktop.add_cookie(refresh);
  // The backend confirms the session only after the sign-out happened.
  std::promise<void> answer;
  // Shared so that the handler can keep its own copy and wait on it for each request it gets.
  std::shared_future<void> answer_now = answer.get_future().share();
  product.http().route("GET", "/app/api/auth/verify", [answer_now](const tessaran::testing::RecordedRequest&) {
    answer_now.wait();
    return tessaran::testing::Reply::json(200, R"({"userData":{"id":"u-1"}})");
  });
  std::atomic<bool> done{false};
  Result<bool> verdict = false;
  // Needs its own thread because the call blocks until the answer that this thread releases
  // further down.
  std::thread verification([&] {
    verdict = verify_tessaran_session(*app, std::nullopt);
    done = true;
  });
  // Once the request has arrived, the verification is known to have begun before the sign-out;
  // without this wait the two could happen in the other order.
  ASSERT_TRUE(desktop.wait_until([&] { return product.requests_to("/auth/verify").size() == 1; }));
  handle_user_signed_out(*app);
  answer.set_value();
  ASSERT_TRUE(desktop.wait_until([&] { return done.load(); }));
  verification.join();
  ASSERT_TRUE(verdict);
  // The caller still hears what the backend said; only the lasting effects of the verdict are
  // dropped.
  EXPECT_TRUE(*verdict);
  ASSERT_TRUE(purges_done());
  ASSERT_TRUE(desktop.wait_until([&] { return expired_events.load() == 1; }));
  // The verdict came from before the sign-out: it neither ends the window nor saves.
  EXPECT_TRUE(in_post_logout_quiet_window());
  EXPECT_TRUE(std::filesystem::exists(marker()));
  EXPECT_TRUE(desktop.wait_until([&] { return !std::filesystem::exists(vault_file()); }));
  EXPECT_FALSE(app->state<CachedVerifyUserData>().user_data.lock()->get().has_value());
}

// The save and the sign-out may interleave differently in each round, so twenty rounds try several
// orders. Whichever comes first, no vault may be left in the end.
TEST_F(SignOutTest, ASaveRacingTheSignOutLeavesNoVault) {
  for (int round = 0; round < 20; ++round) {
    // Closes the window left by the previous round; otherwise the save would already fall into a
    // quiet window before this round's sign-out.
    signed_out_at() = 0;
    std::thread save([] { save_session_vault({stored("QX_REFRESH", "r")}); });
    handle_user_signed_out(*app);
    save.join();
    // Checked after the join, so the save cannot begin later. The file may exist for a moment,
    // hence the wait.
    EXPECT_TRUE(desktop.wait_until([&] { return !std::filesystem::exists(vault_file()); })) << "round " << round;
    // The counter adds up over the rounds, one event each. Waiting for it keeps a round's event
    // from running into the next round.
    ASSERT_TRUE(desktop.wait_until([&] { return expired_events.load() == round + 1; }));
  }
  ASSERT_TRUE(purges_done());
}

// Needs no app, as the targets follow from the given cookies and the product domain alone, which
// is therefore set here and unset at the end.
TEST(LogoutPurgeTargets, SelectionAndExpansion) {
  set_product_domain_for_test("tessaran.test");
  struct Case {
    std::string what;
    std::vector<SessionCookie> jar;
    std::vector<std::string> targets;  // "name domain path"
  };
  // Each chosen cookie becomes two targets, the bare domain and then the dotted one. Cookies that
  // agree in name, path and domain apart from the dot share one pair: ".tessaran.test" and
  // "tessaran.test" give two targets, not four. An absent path counts as "/" in that comparison,
  // but the target keeps the path of the first cookie.
  const std::vector<Case> cases = {
      {"dotted and bare refresh, token kept",
       {cookie("QX_TOKEN", ".tessaran.test"), cookie("QX_REFRESH", ".tessaran.test"),
        cookie("QX_REFRESH", "tessaran.test")},
       {"QX_REFRESH tessaran.test /", "QX_REFRESH .tessaran.test /"}},
      {"both names on one domain",
       {cookie("QX_REFRESH", ".tessaran.test"), cookie("QX_REFRESH_WRAPPED", ".tessaran.test")},
       {"QX_REFRESH tessaran.test /", "QX_REFRESH .tessaran.test /", "QX_REFRESH_WRAPPED tessaran.test /",
        "QX_REFRESH_WRAPPED .tessaran.test /"}},
      {"two paths",
       {cookie("QX_REFRESH", ".tessaran.test", "/"), cookie("QX_REFRESH", ".tessaran.test", "/app")},
       {"QX_REFRESH tessaran.test /", "QX_REFRESH .tessaran.test /", "QX_REFRESH tessaran.test /app",
        "QX_REFRESH .tessaran.test /app"}},
      {"no path is /",
       {cookie("QX_REFRESH", "a.tessaran.test", std::nullopt), cookie("QX_REFRESH", "a.tessaran.test")},
       {"QX_REFRESH a.tessaran.test -", "QX_REFRESH .a.tessaran.test -"}},
      {"names compared byte for byte",
       {cookie("QX_REFRESH", "tessaran.test"), cookie("qx_refresh", "tessaran.test")},
       {"QX_REFRESH tessaran.test /", "QX_REFRESH .tessaran.test /", "qx_refresh tessaran.test /",
        "qx_refresh .tessaran.test /"}},
      {"foreign or no domain", {cookie("QX_REFRESH", ".evil.test"), cookie("QX_REFRESH", std::nullopt)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> got;
    for (const auto& t : cookie_deletion_targets(c.jar)) {
      // An absent path is printed as "-" so that it can be told from "/".
      got.push_back(t.name + " " + t.domain.value_or("") + " " + t.path.value_or("-"));
    }
    EXPECT_EQ(got, c.targets);
  }
  set_product_domain_for_test(std::nullopt);
}

}  // namespace
}  // namespace tessaran::session
