/*
 * Drives the verify_tessaran_session command through the program's command table on a headless
 * desktop, with a ProductServer giving the replies. SetUp points the API at that server, builds
 * and starts the app, then opens the window the calls come from. A test fills the cookie jar,
 * calls verify(), and checks the boolean answer together with its side effects: cached user data,
 * sign-out time, tags, breadcrumbs and the vault file. A change to the vault file may land after
 * the answer, so tests that expect one wait for it.
 */
#include "session/verify_command.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/builder.h"
#include "platform/headless/headless_platform.h"
#include "product_server.h"
#include "session/session_state.h"
#include "session_fixture.h"

namespace tessaran::session {
namespace {

using namespace testing_support;
using tessaran::testing::ProductServer;
using tessaran::testing::Reply;

// Answers success to each check, so a failed answer in these tests does not come from access
// control.
class AllowAll final : public framework::AccessControl {
 public:
  Result<void> check(std::string_view, const framework::Caller&) const override { return {}; }
  Result<void> add_capability(std::string_view) override { return {}; }
};

// The program's own command table on the headless desktop, against the stand-in.
class VerifyCommand : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    product_api::set_api_base_for_test(product.api_base());
    reset_session_verify_url_for_test();
    // Tests that expect a signed-in answer put this same value in the jar; "revoked" differs from
    // it and is turned away.
    product.require_session_cookie("good-refresh");
    product.set_verify_user_data({{"id", "u-7"}, {"walletId", "w-1"}});

    auto built_table = app::build_command_table();
    ASSERT_TRUE(built_table) << built_table.error();
    // The handler below captures this by value, because calls arrive after SetUp's locals are
    // gone.
    auto table = *built_table;
    framework::AppBuilder builder;
    builder.identifier("com.example.session-test")
        .local_scheme("tessaran-app")
        .access_control(std::make_shared<AllowAll>())
        .invoke_handler([table](framework::Invoke& call) { return table->dispatch(call); });
    auto built = std::move(builder).build(desktop);
    ASSERT_TRUE(built) << built.error().text;
    app.emplace(*built);
    app->emplace_state<CachedVerifyUserData>();
    app->start();
    desktop.run_until_idle();
    platform::WindowSpec spec;
    // verify() calls by this label, so the two must stay equal.
    spec.webview.label = "main";
    spec.webview.url = "tessaran-app://localhost/index.html";
    ASSERT_TRUE(app->create_window(spec));
  }

  platform::IpcAnswer verify(const platform::Json& args = platform::Json::object()) {
    return desktop.call("main", "verify_tessaran_session", args);
  }
  // Copies the value out under the lock, so callers compare without holding it. An empty optional
  // means no user data is cached.
  std::optional<nlohmann::ordered_json> cached() {
    auto guard = app->state<CachedVerifyUserData>().user_data.lock();
    return **guard;
  }
  bool eventually(const std::function<bool()>& done) { return desktop.wait_until(done, std::chrono::seconds(20)); }
  // "<unset>" keeps a tag that was never set apart from one set to "false".
  std::string tag(const std::string& name) {
    auto tags = report::process_hub().scope().tags;
    return tags.contains(name) ? tags[name] : "<unset>";
  }

  // Members are destroyed in reverse order: the app first, then the desktop, and the server last.
  ProductServer product;
  platform::headless::HeadlessPlatform desktop;
  std::optional<framework::App> app;
  // A pool job may hold the app a moment after its answer: once stopped, its last handle
  // may go after the desktop.
  ~VerifyCommand() override {
    // The optional is still empty when an assertion in SetUp returned before the app was built.
    if (app) app->stop();
  }
};

TEST_F(VerifyCommand, NoRefreshCookieAnswersFalseWithoutARequest) {
  // A token cookie alone does not count as a refresh cookie.
  jar->add(jar_cookie("QX_TOKEN", "t"));
  auto answer = verify();
  ASSERT_TRUE(answer.ok) << answer.json_text;
  EXPECT_EQ(answer.json_text, "false");
  EXPECT_TRUE(product.requests_to("/auth/verify").empty());
  EXPECT_TRUE(has_breadcrumb_starting("verify: no refresh cookie"));
}

TEST_F(VerifyCommand, AuthenticatedCachesUserDataSavesTheVaultAndEndsTheQuietWindow) {
  jar->add(jar_cookie("QX_REFRESH", "good-refresh"));
  // Two hours is far past the 60 seconds in which a save is skipped, yet a successful check must
  // still reset the time to 0 and remove the marker file.
  signed_out_at() = unix_now_secs() - 7200;
  const auto marker = data_dir.path() / "app" / kSignedOutMarkerName;
  std::filesystem::create_directories(marker.parent_path());
  std::ofstream(marker) << "123";

  auto answer = verify({{"nativeUserAgent", nullptr}});
  ASSERT_TRUE(answer.ok) << answer.json_text;
  EXPECT_EQ(answer.json_text, "true");
  ASSERT_TRUE(cached());
  EXPECT_EQ((*cached())["id"], "u-7");
  EXPECT_EQ(signed_out_at().load(), 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(has_breadcrumb_starting("signed in again: the post-logout quiet window is over"));
  EXPECT_EQ(tag("session_verified"), "authenticated");
  EXPECT_EQ(tag("user_data_present"), "true");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(vault_file()); }));
  // Waits for a readable record as well as the file, because indexing an empty result below would
  // be undefined.
  ASSERT_TRUE(eventually([&] { return !restore_session_vault().empty(); }));
  EXPECT_EQ(restore_session_vault()[0].value, "good-refresh");
  const auto sent = product.requests_to("/auth/verify").at(0);
  // Exact equality also proves that no other cookie was sent.
  EXPECT_EQ(sent.header("Cookie"), "QX_REFRESH=good-refresh");
  EXPECT_EQ(sent.header("Accept-Encoding"), "identity");
}

TEST_F(VerifyCommand, UnauthenticatedClearsTheVaultAndTheCache) {
  save_session_vault({stored("QX_REFRESH", "revoked")});
  jar->add(jar_cookie("QX_REFRESH", "revoked"));
  {
    // The block releases the guard before verify(), since the command needs the same lock to empty
    // the cache.
    auto guard = app->state<CachedVerifyUserData>().user_data.lock();
    **guard = nlohmann::ordered_json{{"id", "former-account"}};
  }
  auto answer = verify();
  ASSERT_TRUE(answer.ok) << answer.json_text;
  EXPECT_EQ(answer.json_text, "false");
  EXPECT_FALSE(cached());
  EXPECT_TRUE(reports->reported_operation("session.verify-unauthenticated"));
  EXPECT_EQ(tag("session_verified"), "unauthenticated");
  EXPECT_EQ(tag("avatar_present"), "false");
  EXPECT_EQ(tag("wallet_present"), "false");
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(vault_file()); }));
}

TEST_F(VerifyCommand, AuthenticatedWithoutUserDataEmptiesTheCache) {
  jar->add(jar_cookie("QX_REFRESH", "good-refresh"));
  {
    auto guard = app->state<CachedVerifyUserData>().user_data.lock();
    **guard = nlohmann::ordered_json{{"id", "former-account"}};
  }
  // The status is 200 but userData is missing: the session still counts as verified, and the
  // former account's data must not stay cached.
  product.script("GET", "/auth/verify", Reply::json(200, R"({"other":1})"));
  auto answer = verify();
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.json_text, "true");
  EXPECT_FALSE(cached());
  EXPECT_EQ(tag("user_data_present"), "false");
}

// Read on every signed-in start: a hostile answer nested this deep crashed every start.
TEST_F(VerifyCommand, DeeplyNestedUserDataIsRefusedNotCopied) {
  jar->add(jar_cookie("QX_REFRESH", "good-refresh"));
  for (std::size_t levels : {50'000u, 1'000'000u}) {
    SCOPED_TRACE(levels);
    // At 1,000,000 levels this is 12 + 2,000,000 + 1 = 2,000,013 bytes of well-formed JSON, so
    // only its depth is unusual.
    const std::string deep = "{\"userData\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
    EXPECT_FALSE(extract_verify_user_data(deep));
    product.script("GET", "/auth/verify", Reply::json(200, deep));
    auto answer = verify();
    ASSERT_TRUE(answer.ok) << answer.json_text;
    // Refusing the user data does not change the verdict; the answer is still true.
    EXPECT_EQ(answer.json_text, "true");
    EXPECT_FALSE(cached());
    EXPECT_EQ(tag("user_data_present"), "false");
  }
  // Modest nesting passes through unchanged, so nested arrays as such are not refused.
  EXPECT_EQ(extract_verify_user_data(R"({"userData":[[{"id":1}]]})"), nlohmann::ordered_json::parse(R"([[{"id":1}]])"));
}

TEST_F(VerifyCommand, SignOutDuringTheCallWins) {
  jar->add(jar_cookie("QX_REFRESH", "good-refresh"));
  // Atomic because the route handler may run on a thread other than the test's.
  std::atomic<std::int64_t> signed_out{0};
  product.http().route("GET", "/app/api/auth/verify", [&](const tessaran::testing::RecordedRequest&) {
    signed_out = unix_now_secs();
    signed_out_at() = signed_out.load();  // the user signs out while the request runs
    return Reply::json(200, R"({"userData":{"id":"u-7"}})");
  });
  auto answer = verify();
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.json_text, "true");
  // A successful check normally resets this to 0; here the newer sign-out must survive it.
  EXPECT_EQ(signed_out_at().load(), signed_out.load());
  EXPECT_TRUE(has_breadcrumb_starting("verify_tessaran_session: signed out during the check; vault left alone"));
  EXPECT_FALSE(std::filesystem::exists(vault_file()));
}

TEST_F(VerifyCommand, BadArgumentReadsNoCookie) {
  auto answer = verify({{"nativeUserAgent", 5}});
  EXPECT_FALSE(answer.ok);
  // Zero reads show that the arguments are decoded before the jar is touched. Null is accepted for
  // the same field in an earlier test, while a number is not.
  EXPECT_EQ(jar->reads.load(), 0);
}

}  // namespace
}  // namespace tessaran::session
