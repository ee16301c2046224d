// The user summary, the signed-in id, avatars and audit events against the stand-in.
#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "base/runtime.h"
#include "platform/headless/headless_platform.h"
#include "product_server.h"
#include "session/audit.h"
#include "session/avatar.h"
#include "session/session_state.h"
#include "session/user_summary.h"
#include "session_fixture.h"

namespace tessaran::session {
namespace {

using namespace testing_support;
using tessaran::testing::ProductServer;
using tessaran::testing::Reply;

// Passes each access check and each added capability, since an empty Result<void> means success.
// SetUp hands it to the builder, so no permission rule decides the outcome of these tests.
class AllowAll final : public framework::AccessControl {
 public:
  Result<void> check(std::string_view, const framework::Caller&) const override { return {}; }
  Result<void> add_capability(std::string_view) override { return {}; }
};

class AccountTest : public SessionTest {
 protected:
  // A pool job may still hold the app after the test saw its answer: the stopped run lets
  // that last handle go after the desktop.
  ~AccountTest() override {
    // The app is empty when the build in SetUp failed, so it is checked before use.
    if (app) app->stop();
  }

  void SetUp() override {
    SessionTest::SetUp();
    product_api::set_api_base_for_test(product.api_base());
    // Resetting both URLs keeps an override set elsewhere from sending the requests of these tests
    // to another address.
    reset_session_verify_url_for_test();
    reset_audit_collector_url_for_test();
    // This must be the value that sign_in puts in the jar; the signed-in tests depend on the two
    // matching.
    product.require_session_cookie("good-refresh");
    framework::AppBuilder builder;
    builder.identifier("com.example.account-test")
        .local_scheme("tessaran-app")
        .access_control(std::make_shared<AllowAll>())
        .emplace_state<CachedVerifyUserData>();
    auto built = std::move(builder).build(desktop);
    // On failure the assertion returns from SetUp at once, before the app is filled in.
    ASSERT_TRUE(built) << built.error().text;
    app.emplace(*built);
  }
  void TearDown() override {
    reset_audit_collector_url_for_test();
    SessionTest::TearDown();
  }
  void sign_in() { jar->add(jar_cookie("QX_REFRESH", "good-refresh")); }
  // The two dereferences go from the lock result through its guard to the optional inside. The
  // temporary guard lives until the end of the statement, so the assignment happens under the
  // lock. Passing nullptr stores a JSON null: the cache then has a value, which is not the same as
  // an empty cache.
  void cache(nlohmann::ordered_json user) { **app->state<CachedVerifyUserData>().user_data.lock() = std::move(user); }
  std::string avatar_url(const std::string& name) {
    return product.http().url("cdn.tessaran.test", "/avatars/" + name);
  }
  std::string tag(const std::string& key) { return report::process_hub().scope().tags[key]; }

  // Members are destroyed in reverse order: the fixture's app handle goes first, then the desktop,
  // then the server.
  ProductServer product;
  platform::headless::HeadlessPlatform desktop;
  std::optional<framework::App> app;
};

TEST_F(AccountTest, SummaryUsesTheCacheOnceThenAsksVerify) {
  sign_in();
  product.add_avatar("me.png", "image/png", "PNGDATA");
  // The negative spend has to come out as 0.0 in the summary below, while the total passes through
  // as 100.0.
  product.set_wallet({{"creditsSpend", -5}, {"totalCredits", 100}});
  // The numeric id has to become the string "12345". The space and ampersand in the wallet id test
  // the query encoding: "w 1&x" is expected as w+1%26x.
  cache({{"id", 12345}, {"posthogDistinctId", "ph-1"}, {"walletId", "w 1&x"}, {"avatar", avatar_url("me.png")}});

  auto first = fetch_tessaran_user_summary(*app);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(product.requests_to("/auth/verify").empty());
  // Comparing the dumped text fixes the order of the keys as well as their values. PNGDATA is
  // seven bytes, two full groups of three and one byte over, so its base64 form has twelve
  // characters and ends in two padding signs.
  EXPECT_EQ(user_summary_json(*first).dump(),
            R"({"avatarDataUrl":"data:image/png;base64,UE5HREFUQQ==","creditsSpend":0.0,"totalCredits":100.0,)"
            R"("userId":"12345","posthogDistinctId":"ph-1"})");
  const auto wallet = product.requests_to("/wallet");
  ASSERT_EQ(wallet.size(), 1u);
  EXPECT_THAT(wallet[0].target, ::testing::EndsWith("/wallet?wallet_id=w+1%26x"));
  EXPECT_EQ(wallet[0].header("Cookie"), "QX_REFRESH=good-refresh");
  // The avatar request carries nothing of the session.
  for (const auto& r : product.http().requests()) {
    if (r.target.starts_with("/avatars/")) {
      EXPECT_FALSE(r.header("Cookie"));
      EXPECT_FALSE(r.header("User-Agent"));
    }
  }
  EXPECT_EQ(tag("avatar_present"), "true");
  EXPECT_EQ(tag("wallet_present"), "true");
  EXPECT_EQ(report::process_hub().scope().user->id, "12345");

  // The first summary took the user out of the cache, so the second has to ask verify and sees the
  // data set here.
  product.set_verify_user_data({{"id", "user-9"}, {"creditSystemEnabled", false}, {"walletId", "w"}});
  auto second = fetch_tessaran_user_summary(*app);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(product.requests_to("/auth/verify").size(), 1u);
  EXPECT_EQ(second->user_id, "user-9");
  EXPECT_FALSE(second->total_credits);
  EXPECT_EQ(product.requests_to("/wallet").size(), 1u);  // credits switched off
  // The tag was "true" after the first summary, so a summary without a wallet has to overwrite it
  // rather than leave it alone.
  EXPECT_EQ(tag("wallet_present"), "false");
}

TEST_F(AccountTest, SummaryFailuresAndTheWalletBreadcrumb) {
  // No session: refused before the cache is touched.
  cache({{"id", "kept"}});
  auto none = fetch_tessaran_user_summary(*app);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No Tessaran session is available");
  // A successful summary empties the cache; a refused one has to leave the user there for the next
  // call.
  EXPECT_TRUE(app->state<CachedVerifyUserData>().user_data.lock()->get().has_value());

  sign_in();
  product.script("GET", "/wallet", Reply::text(500, "boom"));
  // Replaces the user kept from the refused call. With the user cached and no avatar given, the
  // wallet is the request that fails here, and that costs the credits but not the summary.
  cache({{"id", "u"}, {"walletId", "w"}});
  auto summary = fetch_tessaran_user_summary(*app);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_FALSE(summary->total_credits);
  EXPECT_TRUE(
      has_breadcrumb_starting("user summary wallet fetch: Tessaran API answered HTTP 500 Internal Server Error"));

  cache(nullptr);  // a cached null: nothing fetched, all null
  auto empty = fetch_tessaran_user_summary(*app);
  ASSERT_TRUE(empty);
  EXPECT_EQ(user_summary_json(*empty).dump(),
            R"({"avatarDataUrl":null,"creditsSpend":null,"totalCredits":null,"userId":null,"posthogDistinctId":null})");

  product.set_verify_user_data(nullptr);
  // The cached null was used up by the call before, so this call goes to verify. The array is
  // well-formed JSON without a userData field, which gives its own error, distinct from the
  // refused status tested next.
  product.script("GET", "/auth/verify", Reply::json(200, "[1,2]"));
  auto no_user = fetch_tessaran_user_summary(*app);
  ASSERT_FALSE(no_user);
  EXPECT_EQ(no_user.error(), "The verify response has no user data");
  product.script("GET", "/auth/verify", Reply::json(401, "{}"));
  auto refused = fetch_tessaran_user_summary(*app);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Tessaran API answered HTTP 401 Unauthorized");
}

TEST_F(AccountTest, DeepAnswersAndOverlongBodiesAreRefused) {
  sign_in();
  // Both depths have to end in an ordinary parse error. A parser that recursed without a limit
  // could exhaust the stack on such input and end the whole test program.
  for (std::size_t levels : {50'000u, 1'000'000u}) {
    SCOPED_TRACE(levels);
    // The brackets are balanced, so the text is valid JSON and depth is the one reason to refuse
    // it.
    const std::string deep = std::string(levels, '[') + std::string(levels, ']');
    product.script("GET", "/auth/verify", Reply::json(200, "{\"userData\":" + deep + "}"));
    auto verify = fetch_tessaran_user_summary(*app);
    ASSERT_FALSE(verify);
    EXPECT_EQ(verify.error(), "Could not parse the Tessaran API response: recursion limit exceeded");

    // The scripted verify answer was spent by the call above, so the stored user is served again
    // and the request for the wallet is reached.
    product.set_verify_user_data({{"id", "u"}, {"walletId", "w"}});
    product.script("GET", "/wallet", Reply::json(200, "{\"totalCredits\":" + deep + "}"));
    auto wallet = fetch_tessaran_user_summary(*app);
    // The same parse error has two outcomes: in the verify answer it fails the summary, in the
    // wallet answer it only leaves the credits out and a breadcrumb behind.
    ASSERT_TRUE(wallet) << wallet.error();
    EXPECT_FALSE(wallet->total_credits);
    EXPECT_TRUE(has_breadcrumb_starting(
        "user summary wallet fetch: Could not parse the Tessaran API response: recursion limit exceeded"));
  }

  // A streamed body has the limit of a collected one.
  product.set_verify_user_data({{"id", "u"}, {"walletId", "w"}});
  const http::Request defaults;
  // Two quotes around max_body_bytes characters keep the body valid JSON and put it two bytes over
  // the limit: 67108866 against the 67108864 named in the breadcrumb. Size alone is therefore the
  // reason for refusing it.
  std::string long_body = "\"" + std::string(defaults.max_body_bytes, 'x') + "\"";
  // Without a declared length the excess can't be known from the headers; it shows only while the
  // body is being read.
  product.script("GET", "/wallet", Reply::json(200, std::move(long_body)).without_length());
  auto long_wallet = fetch_tessaran_user_summary(*app);
  ASSERT_TRUE(long_wallet) << long_wallet.error();
  EXPECT_FALSE(long_wallet->total_credits);
  EXPECT_TRUE(
      has_breadcrumb_starting("user summary wallet fetch: Could not read the Tessaran API response: body "
                              "error: the response body is larger than 67108864 bytes"))
      << ::testing::PrintToString(breadcrumbs());
}

// Each failure gives an empty result instead of an error: no session, user data that isn't an
// object, and a failed request look alike to the caller.
TEST_F(AccountTest, SignedInUserId) {
  EXPECT_FALSE(fetch_signed_in_user_id(*app));  // signed out
  sign_in();
  product.set_verify_user_data({{"id", 7.5}});
  EXPECT_EQ(fetch_signed_in_user_id(*app), "7.5");
  product.set_verify_user_data("not an object");
  EXPECT_FALSE(fetch_signed_in_user_id(*app));
  product.script("GET", "/auth/verify", Reply::text(500, "down"));
  EXPECT_FALSE(fetch_signed_in_user_id(*app));
}

TEST(UserIdRule, NumbersInTheirShortestForm) {
  using J = nlohmann::ordered_json;
  // Integers print as plain digits, while a parsed number with a fraction or exponent is a double
  // and keeps that look: 5.0 stays "5.0". The neighbours 1e15 and 1e16 mark where the exponent
  // form begins, as 0.0001 and 1e-7 do for small values. 18446744073709551615 is the largest
  // unsigned 64-bit integer and would lose digits as a double. Values that are neither strings nor
  // numbers give no id.
  const std::vector<std::pair<J, std::optional<std::string>>> cases = {
      {J("abc"), "abc"},
      {J(12345), "12345"},
      {J(-3), "-3"},
      {J::parse("7.5"), "7.5"},
      {J::parse("5.0"), "5.0"},
      {J::parse("1e16"), "1e16"},
      {J::parse("1e15"), "1000000000000000.0"},
      {J::parse("1e-7"), "1e-7"},
      {J::parse("0.0001"), "0.0001"},
      {J::parse("1.5e300"), "1.5e300"},
      {J::parse("18446744073709551615"), "18446744073709551615"},
      {J(true), std::nullopt},
      {J(nullptr), std::nullopt},
      {J::array(), std::nullopt},
  };
  for (const auto& [id, text] : cases) EXPECT_EQ(user_id_from_json(id), text) << id.dump();
}

TEST_F(AccountTest, AvatarSizesTypesAndRedirects) {
  auto client = avatar_client();
  ASSERT_TRUE(client) << client.error();
  // Every byte value, at every offset of a 3-byte group, across the pieces the body arrives in.
  std::string max(kMaxAvatarBytes, '\0');
  // Multiplying by 7 steps through the byte values, and i / 251 shifts the pattern by one every
  // 251 bytes so that it doesn't simply repeat. Byte 250 is 1750 & 0xFF = 214, and byte 251 is
  // 1758 & 0xFF = 222.
  for (std::size_t i = 0; i < max.size(); ++i) max[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  product.add_avatar("max", "image/png", max);
  // One byte over the limit has to be refused, while the same image without it is accepted.
  product.add_avatar("over", "image/png", max + "a");
  product.add_avatar("empty", "image/png", "");
  product.add_avatar("param", "image/png; charset=binary", "x");
  product.add_avatar("spaced", "  image/webp  ", "x");
  product.add_avatar("upper", "Image/PNG", "x");
  product.add_avatar("html", "text/html", "x");
  product.add_avatar_redirect("r1", avatar_url("param"));
  // Each redirect points at the one before, so r3 needs three hops to reach the image and r4 needs
  // four. Three is the most that is followed.
  product.add_avatar_redirect("r2", avatar_url("r1"));
  product.add_avatar_redirect("r3", avatar_url("r2"));
  product.add_avatar_redirect("r4", avatar_url("r3"));
  // The target path would serve an image, so the refusal comes from the step down from https to
  // http.
  product.add_avatar_redirect("plain", "http://cdn.tessaran.test/avatars/param");

  auto data = download_avatar_data_url(avatar_url("max"), *client);
  ASSERT_TRUE(data);
  std::string encoded(sodium_base64_ENCODED_LEN(max.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(max.data()), max.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  encoded.pop_back();  // its NUL
  // Base64 writes four characters per group of up to three bytes: 699,051 groups make 2,796,204.
  EXPECT_EQ(encoded.size(), 2'796'204u);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of almost three
  // million characters.
  EXPECT_TRUE(*data == "data:image/png;base64," + encoded);
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"over", std::nullopt},
      {"empty", std::nullopt},
      {"param", "data:image/png;base64,eA=="},
      {"spaced", "data:image/webp;base64,eA=="},
      {"upper", std::nullopt},
      {"html", std::nullopt},
      {"missing", std::nullopt},
      {"r3", "data:image/png;base64,eA=="},
      {"r4", std::nullopt},
      {"plain", std::nullopt},
  };
  // Parameters and surrounding spaces are dropped from the content type, but "Image/PNG" is
  // refused, so letter case counts. The name "missing" was never added to the server.
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(download_avatar_data_url(avatar_url(name), *client), expected) << name;
  }
}

TEST_F(AccountTest, AvatarCommandChecks) {
  product.add_avatar("a.png", "image/png", "x");
  std::string long_url = avatar_url("a.png") + "?";
  // Pads the query until the URL is exactly kMaxAvatarUrlBytes long: this length still works, and
  // one more character is refused.
  long_url += std::string(kMaxAvatarUrlBytes - long_url.size(), 'q');
  EXPECT_EQ(*fetch_tessaran_avatar(long_url), "data:image/png;base64,eA==");
  EXPECT_EQ(fetch_tessaran_avatar(long_url + "q").error(), "The avatar URL is too long");
  // This text is no URL at all, yet the answer is about its length, which shows that the length is
  // checked before parsing.
  EXPECT_EQ(fetch_tessaran_avatar(std::string(3000, 'x')).error(), "The avatar URL is too long");
  EXPECT_EQ(fetch_tessaran_avatar("avatar.png").error(), "Invalid avatar URL: relative URL without a base");
  for (const char* url : {"http://cdn.tessaran.test/a.png", "data:image/png,x", "file:///tmp/a.png"}) {
    EXPECT_EQ(fetch_tessaran_avatar(url).error(), "The avatar URL is not allowed") << url;
  }
  auto upper = fetch_tessaran_avatar("HTTPS://cdn.tessaran.test/avatars/a.png");
  ASSERT_TRUE(upper);
  EXPECT_TRUE(upper->has_value());
  // An avatar that can't be fetched is a success holding no value; errors are kept for URLs
  // refused beforehand.
  EXPECT_EQ(*fetch_tessaran_avatar(avatar_url("nothing-here")), std::nullopt);
}

TEST_F(AccountTest, AuditLineChecks) {
  EXPECT_EQ(collect_audit_event(" \n\t ").error(), "The audit event is empty");
  EXPECT_EQ(collect_audit_event(std::string(16'385, 'a')).error(),
            "The audit event is 16385 bytes, over the 16384-byte limit");
  std::string big(20'000, 'a');
  // The event now breaks both the size rule and the single-line rule. The size error is expected,
  // so size is checked first.
  big[10] = '\n';
  EXPECT_EQ(collect_audit_event(big).error(), "The audit event is 20000 bytes, over the 16384-byte limit");
  EXPECT_EQ(collect_audit_event("{\"a\":1}\n{\"b\":2}").error(), "The audit event must be a single NDJSON line");
  EXPECT_TRUE(product.http().requests().empty());  // none of these reached the network
  // The refusals also have to come before the cookie jar is read.
  EXPECT_EQ(jar->reads.load(), 0);

  ASSERT_TRUE(collect_audit_event(std::string(16'384, 'a')));
  // The final line feed is trimmed before sending and a carriage return inside the line is
  // allowed, as the body checked below shows.
  ASSERT_TRUE(collect_audit_event("{\"e\":\"x\"}\r{\"cr\":1}\n"));
  const auto sent = product.http().requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].target, "/aud/collect");
  EXPECT_EQ(sent[1].body, "{\"e\":\"x\"}\r{\"cr\":1}");
  EXPECT_EQ(sent[1].header("Content-Type"), "text/plain;charset=UTF-8");
  EXPECT_THAT(sent[1].header("User-Agent").value_or(""), ::testing::HasSubstr("TessaranDesktopShell"));
  EXPECT_FALSE(sent[1].header("Cookie"));
}

// Jobs of the blocking pool that need the session's cookies read them on their own
// thread: with every thread of the pool busy with such a job, each still ends.
TEST_F(AccountTest, AFullBlockingPoolOfSessionJobsStillEnds) {
  sign_in();
  constexpr int kJobs = 64;  // the pool's largest size
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  // The mutex guards both counters, and the condition variable announces a change to either of
  // them.
  int ended = 0;
  for (int i = 0; i < kJobs; ++i) {
    (void)runtime::global().spawn_blocking([&, i] {
      {
        // Every job holds its thread until all have one (or a while has passed).
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        // Waiting releases the mutex so that the other jobs can arrive. The inner scope then ends
        // and unlocks it, which lets the session calls below run side by side.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == kJobs; });
      }
      // Half the jobs send audit events and half ask for the user id, so two different
      // cookie-reading paths compete for the full pool.
      if (i % 2 == 0) {
        (void)collect_audit_event("{}");
      } else {
        (void)fetch_signed_in_user_id(*app);
      }
      std::lock_guard lock(mutex);
      ++ended;
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  // Jobs blocked on one another would never reach the count; the number printed on failure tells
  // how many got through.
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return ended == kJobs; })) << ended;
}

TEST_F(AccountTest, AuditTokenCookieAndAnswers) {
  jar->add(jar_cookie("QX_TOKEN", "t1"));
  ASSERT_TRUE(collect_audit_event("{}"));
  EXPECT_FALSE(product.http().requests().back().header("Cookie"));  // no refresh cookie: no token

  sign_in();
  jar->add(jar_cookie("qx_token", "t2", "api.tessaran.test"));
  jar->add(jar_cookie("QX_TOKEN", "foreign", ".evil.test"));
  // Of the four token cookies, the one for the foreign domain and the one without a domain have to
  // be left out. The name matches in either letter case and is sent as stored.
  jar->add(jar_cookie("QX_TOKEN", "bare", std::nullopt));
  ASSERT_TRUE(collect_audit_event("{}"));
  EXPECT_EQ(product.http().requests().back().header("Cookie"), "QX_TOKEN=t1; qx_token=t2");

  for (const auto& [status, text] :
       std::vector<std::pair<int, std::string>>{{401, "The audit collector answered HTTP 401 Unauthorized"},
                                                {500, "The audit collector answered HTTP 500 Internal Server Error"},
                                                {302, "The audit collector answered HTTP 302 Found"}}) {
    // A redirect counts as a failure like 401 and 500: the 302 itself is reported instead of being
    // followed.
    product.set_audit_status(status);
    auto answered = collect_audit_event("{}");
    ASSERT_FALSE(answered) << status;
    EXPECT_EQ(answered.error(), text);
  }
  EXPECT_EQ(audit_collector_url(), "https://api.tessaran.test/aud/collect");
}

}  // namespace
}  // namespace tessaran::session
