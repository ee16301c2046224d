/*
 * Checks reading and writing webview cookies through the app's own jar, with the app running on a
 * headless desktop. A call into the jar posts work to the main loop and a read waits for the
 * answer, so the test decides when that happens by pumping the desktop. Reads that should succeed
 * therefore run on a second thread while the test thread pumps.
 */
#include "session/app_cookie_jar.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/headless/headless_platform.h"
#include "session_fixture.h"

namespace tessaran::session {
namespace {

using namespace testing_support;

// Accepts each check and capability, so access control plays no part here.
class AllowAll final : public framework::AccessControl {
 public:
  Result<void> check(std::string_view, const framework::Caller&) const override { return {}; }
  Result<void> add_capability(std::string_view) override { return {}; }
};

// The program's jar on the headless desktop: it answers only when the test pumps.
class AppJar : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    framework::AppBuilder builder;
    builder.identifier("com.example.jar-test")
        .local_scheme("tessaran-app")
        .access_control(std::make_shared<AllowAll>());
    auto built = std::move(builder).build(desktop);
    ASSERT_TRUE(built) << built.error().text;
    app.emplace(*built);
    app->start();
    desktop.run_until_idle();
    install_cookie_jar(make_app_cookie_jar(*app));
    // The short limit keeps the deliberate time-out below from holding up the test.
    set_jar_wait_limit_for_test(std::chrono::milliseconds(300));
  }
  // Kept out of SetUp because the first check needs an app without its main window.
  void open_main() {
    platform::WindowSpec spec;
    spec.webview.label = "main";
    spec.webview.url = "tessaran-app://localhost/index.html";
    ASSERT_TRUE(app->create_window(spec));
  }

  platform::headless::HeadlessPlatform desktop;
  std::optional<framework::App> app;
  // A pool job may hold the app a moment after its answer: once stopped, its last handle
  // may go after the desktop.
  ~AppJar() override {
    if (app) app->stop();
  }
};

TEST_F(AppJar, ReadsAndWritesThroughTheMainLoop) {
  EXPECT_EQ(read_webview_cookie_jar("sync", true).error(), "Main webview is not available");
  open_main();
  desktop.add_cookie({.name = "QX_REFRESH",
                      .value = "r",
                      .domain = ".tessaran.test",
                      .path = "/",
                      .expires_unix_secs = std::nullopt,
                      .secure = true,
                      .http_only = true});

  // Not pumped: the read times out.
  EXPECT_EQ(read_webview_cookie_jar("sync", true).error(), "Timed out waiting for webview cookies");
  // Lets the loop finish what the timed-out read left queued before a new read starts.
  desktop.run_until_idle();

  auto reader = std::async(std::launch::async, [] { return read_webview_cookie_jar("sync", false); });
  ASSERT_TRUE(
      desktop.wait_until([&] { return reader.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  auto cookies = reader.get();
  ASSERT_TRUE(cookies) << cookies.error();
  ASSERT_EQ(cookies->size(), 1u);
  EXPECT_EQ((*cookies)[0].domain, ".tessaran.test");
  EXPECT_EQ((*cookies)[0].expires_unix, std::nullopt);

  // This expiry is too large for a signed 32-bit integer, so a narrowed value would show.
  auto record = stored("QX_REFRESH_WRAPPED", "w", 4'000'000'000);
  // Succeeds although nothing pumps the loop, so the write doesn't wait for it.
  EXPECT_TRUE(write_webview_cookie_jar({record}));
  desktop.run_until_idle();
  auto all = desktop.all_cookies();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].domain, ".tessaran.test");
  EXPECT_EQ((*all)[1].expires_unix_secs, 4'000'000'000);
}

}  // namespace
}  // namespace tessaran::session
