/*
 * Pins down the rules that pick session cookies out of a jar, build the request header, describe
 * cookies for logs and convert them for the vault. Most are plain functions of their arguments,
 * while the verify URL and the product checks depend on the API base and domain that the fixture
 * overrides. The last two tests cover the quiet window after a logout and the gate that holds
 * readers during a purge. Both work on shared state, so they leave it at zero.
 */
#include "session/cookies.h"

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "product_api/api_client.h"
#include "session/quiet_window.h"

namespace tessaran::session {
namespace {

// Fixes the API host and product domain for the rules below. The verify URL is reset after the
// base is set, so that it is worked out from this base, and again on the way out, so that later
// tests do not inherit it.
class CookieRules : public ::testing::Test {
 protected:
  void SetUp() override {
    product_api::set_api_base_for_test("https://api.tessaran.test/app/api");
    set_product_domain_for_test("tessaran.test");
    reset_session_verify_url_for_test();
  }
  void TearDown() override {
    product_api::set_api_base_for_test(std::nullopt);
    set_product_domain_for_test(std::nullopt);
    reset_session_verify_url_for_test();
  }
};

// Leaves the expiry unset, so these are session cookies unless a test sets one; that is why the
// descriptions below read "exp=session".
SessionCookie cookie(std::string name, std::optional<std::string> domain, std::optional<std::string> path = "/",
                     std::string value = "v") {
  SessionCookie out;
  out.name = std::move(name);
  out.value = std::move(value);
  out.domain = std::move(domain);
  out.path = std::move(path);
  return out;
}

TEST_F(CookieRules, NamesAndDomains) {
  // Case is ignored but the whole name must match: one character more or less is refused.
  EXPECT_TRUE(is_refresh_cookie_name("qx_refresh"));
  EXPECT_TRUE(is_refresh_cookie_name("QX_Refresh_Wrapped"));
  EXPECT_FALSE(is_refresh_cookie_name("QX_TOKEN"));
  EXPECT_FALSE(is_refresh_cookie_name("QX_REFRESH_"));
  EXPECT_FALSE(is_refresh_cookie_name("QX_REFRES"));

  struct Case {
    std::optional<std::string> domain;
    bool product;
  };
  // Leading dots and case are ignored, then the domain must equal the product's or end in it after
  // a dot. "evil-tessaran.test" ends in the right letters but lacks that dot, and a domain made of
  // dots alone counts as none.
  const Case cases[] = {{"tessaran.test", true},
                        {".tessaran.test", true},
                        {"..TESSARAN.test", true},
                        {"api.tessaran.test", true},
                        {"evil-tessaran.test", false},
                        {"tessaran.test.evil", false},
                        {std::nullopt, false},
                        {"...", false},
                        {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_product_cookie_domain(c.domain), c.product) << c.domain.value_or("<none>");

  EXPECT_TRUE(domain_matches_host(".tessaran.test", "API.tessaran.test"));
  // Matching goes from parent to subdomain, never between siblings. A domain of dots alone or a
  // missing host matches nothing.
  EXPECT_FALSE(domain_matches_host("www.tessaran.test", "api.tessaran.test"));
  EXPECT_FALSE(domain_matches_host("..", "api.tessaran.test"));
  EXPECT_FALSE(domain_matches_host("tessaran.test", std::nullopt));
}

TEST_F(CookieRules, Paths) {
  struct Case {
    std::optional<std::string> cookie_path;
    std::string request;
    bool match;
  };
  // A prefix counts up to a "/" boundary: "/app" covers "/app/api/auth/verify" but not
  // "/application". With its slash, "/app/" no longer covers "/app" itself. A path that is
  // missing, empty or without a leading slash matches any request, as "/" would.
  const Case cases[] = {{"/app", "/app", true},          {"/app", "/app/api/auth/verify", true},
                        {"/app", "/application", false}, {"/app/", "/app/x", true},
                        {"/app/", "/app", false},        {"app", "/anything", true},
                        {std::nullopt, "/x", true},      {"", "/x", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(cookie_path_matches(c.cookie_path, c.request), c.match)
        << c.cookie_path.value_or("<none>") << " vs " << c.request;
  }
}

TEST_F(CookieRules, HeaderAndOrigin) {
  auto url = Url::parse(session_verify_url());
  ASSERT_TRUE(url);
  EXPECT_EQ(session_verify_url(), "https://api.tessaran.test/app/api/auth/verify");
  // For host api.tessaran.test and path /app/api/auth/verify, the entries fall out in turn by
  // name, sibling host, path and missing domain. Two remain, in jar order, and the "=" inside
  // "raw=1" is passed through as it is.
  const std::vector<SessionCookie> jar = {
      cookie("QX_TOKEN", ".tessaran.test", "/", "tok"),
      cookie("QX_REFRESH", "www.tessaran.test", "/", "sibling"),
      cookie("QX_REFRESH", ".tessaran.test", "/", "raw=1"),
      cookie("QX_REFRESH_WRAPPED", "tessaran.test", "/app", "wrapped"),
      cookie("QX_REFRESH", "tessaran.test", "/application", "wrong-path"),
      cookie("QX_REFRESH", std::nullopt, "/", "no-domain"),
  };
  EXPECT_EQ(cookie_header_for_url(jar, *url), "QX_REFRESH=raw=1; QX_REFRESH_WRAPPED=wrapped");
  EXPECT_TRUE(has_refresh_cookie_for_origin(jar));
  // The wrapped cookie alone does not count as a refresh cookie here, although the header would
  // carry it.
  EXPECT_FALSE(has_refresh_cookie_for_origin({cookie("QX_REFRESH_WRAPPED", ".tessaran.test")}));
  EXPECT_EQ(cookie_header_for_url({cookie("QX_TOKEN", ".tessaran.test")}, *url), "");
}

TEST_F(CookieRules, ExpiryTextsAndFingerprints) {
  EXPECT_EQ(describe_cookie_expiry(std::nullopt, 5), "exp=session");
  // Spans round down, so one second past expiry reads "0m". A cookie that expires at this very
  // second is still described as "in 0m", not as expired.
  EXPECT_EQ(describe_cookie_expiry(0, 1), "exp=1970-01-01T00:00:00Z expired 0m ago");
  EXPECT_EQ(describe_cookie_expiry(100, 100), "exp=1970-01-01T00:01:40Z in 0m");
  struct Case {
    std::int64_t diff;
    std::string span;
  };
  // Each case sits on a unit boundary: 3599 s is 59 full minutes, and one second more switches to
  // hours and minutes. At 86400 s the text moves on to days and hours, and the minutes are
  // dropped.
  for (const Case& c : {Case{3599, "59m"}, Case{3600, "1h0m"}, Case{86399, "23h59m"}, Case{86400, "1d0h"}}) {
    EXPECT_TRUE(describe_cookie_expiry(c.diff, 0).ends_with("in " + c.span)) << c.diff;
  }
  // This is 365 days before 0000-01-01, so the first day of year -1. The sign takes one of the
  // four year places, giving "-001".
  EXPECT_EQ(describe_cookie_expiry(-62198755200, 0).substr(0, 15), "exp=-001-01-01T");
  // An empty value gets a word of its own, so it stands out from a digest prefix.
  EXPECT_EQ(cookie_value_fingerprint(""), "empty");
  EXPECT_EQ(cookie_value_fingerprint("a"), "ca978112");  // sha256("a") begins so
  testing::FakeClock clock;
  // Log text must not carry the value itself: a fingerprint and the length stand in for it, 12 for
  // "secret-value".
  const std::string text = describe_session_cookies({cookie("QX_REFRESH", ".tessaran.test", "/", "secret-value")});
  EXPECT_EQ(text.find("secret-value"), std::string::npos);
  EXPECT_TRUE(text.starts_with("QX_REFRESH (tessaran.test) exp=session fp=")) << text;
  EXPECT_TRUE(text.ends_with(" len=12")) << text;
  EXPECT_EQ(describe_cookie_identities({cookie("A", std::nullopt), cookie("B", ".x")}), "A (-), B (x)");
}

TEST_F(CookieRules, StoredConversions) {
  SessionCookie jar = cookie("QX_REFRESH", ".tessaran.test", "/", "v");
  jar.expires_unix = 1'800'000'000;
  // The stored form drops the leading dot and comes out secure and HTTP-only, though the helper
  // sets neither flag. A domain of "." turns into an empty string, not a missing one.
  StoredSessionCookie stored = to_stored_session_cookie(jar);
  EXPECT_EQ(stored.domain, "tessaran.test");
  EXPECT_TRUE(stored.secure);
  EXPECT_TRUE(stored.http_only);
  EXPECT_EQ(to_stored_session_cookie(cookie("X", ".")).domain, "");
  // An expiry out of range is dropped on the way back, so the cookie returns without one instead
  // of failing.
  stored.expires_unix = 999'999'999'999;  // past year 9999
  EXPECT_FALSE(session_cookie_from_stored(stored).expires_unix);
}

TEST(QuietWindow, OpensForSixtySecondsAndCountsBackwardsClocks) {
  testing::FakeClock clock;
  const std::int64_t t = unix_now_secs();
  // Zero stands for "no sign-out", so the window is closed whatever the clock says.
  signed_out_at() = 0;
  EXPECT_FALSE(in_post_logout_quiet_window());
  signed_out_at() = t;
  // The window is open at 59 s and closed at exactly 60 s.
  clock.advance(std::chrono::seconds(59));
  EXPECT_TRUE(in_post_logout_quiet_window());
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(in_post_logout_quiet_window());
  // The clock now stands 100 s before the recorded sign-out. Negative elapsed time counts as
  // inside the window, so setting the clock back does not close it.
  clock.set_system(Clock::SystemTime(std::chrono::seconds(t - 100)));
  EXPECT_TRUE(in_post_logout_quiet_window());
  signed_out_at() = 0;
}

TEST(PurgeGate, ReaderWaitsForEveryPurge) {
  // The gate counts purges rather than holding a flag: after two begins, one finish still leaves
  // readers waiting.
  begin_logout_purge();
  begin_logout_purge();
  EXPECT_FALSE(wait_for_logout_purges(std::chrono::milliseconds(10)));
  finish_logout_purge();
  EXPECT_FALSE(wait_for_logout_purges(std::chrono::milliseconds(10)));
  // Finishing from another thread lets the wait be woken while it blocks. The 30 s is a ceiling,
  // not an expected delay.
  std::thread finisher([] { finish_logout_purge(); });
  EXPECT_TRUE(wait_for_logout_purges(std::chrono::seconds(30)));
  finisher.join();
  // If the count fell below zero, the next purge would bring it back to 0 and readers would not
  // wait for it. With none open, even a zero limit succeeds.
  finish_logout_purge();  // already 0: stays 0
  EXPECT_TRUE(wait_for_logout_purges(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace tessaran::session
