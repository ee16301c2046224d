/*
 * Stores cookies through one platform object, reads them back by name, then releases it and opens
 * a second one on the same folder to see what was kept. The blocking lookups go through a helper
 * that scans the full list and stops at the first match. The asynchronous read delivers through a
 * callback that runs while the test pumps the loop.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "gtk_fixture.h"

namespace tessaran::platform::gtk::testing_support {
namespace {

class GtkCookies : public GtkBackendTest {
 protected:
  // A failed listing is recorded as a test failure and also returned as nullopt, so the return
  // value alone does not tell it from an absent cookie.
  std::optional<Cookie> find(const std::string& name) {
    auto cookies = platform_->all_cookies();
    EXPECT_TRUE(cookies) << cookies.error();
    if (!cookies) return std::nullopt;
    for (const auto& cookie : *cookies) {
      if (cookie.name == name) return cookie;
    }
    return std::nullopt;
  }
};

TEST_F(GtkCookies, SetCookieSurvivesAWebContextRestart) {
  Cookie domain_cookie{.name = "QX_REFRESH",
                       .value = "vaulted",
                       .domain = ".tessaran.test",
                       .path = "/",
                       .expires_unix_secs = 4'000'000'000,
                       .secure = true,
                       .http_only = true};
  Cookie host_cookie = domain_cookie;
  host_cookie.name = "host_only";
  host_cookie.domain = "api.tessaran.test";
  ASSERT_TRUE(platform_->set_cookie(domain_cookie));
  ASSERT_TRUE(platform_->set_cookie(host_cookie));

  auto found = find("QX_REFRESH");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->value, "vaulted");
  EXPECT_EQ(found->domain, ".tessaran.test");
  // 4,000,000,000 is above 2,147,483,647, so an expiry squeezed through a signed 32-bit integer
  // would not compare equal.
  EXPECT_EQ(found->expires_unix_secs, 4'000'000'000);
  EXPECT_TRUE(found->http_only);
  auto host = find("host_only");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->domain, "api.tessaran.test");

  // Asked without waiting: the answer comes from the main loop after the call returned.
  std::optional<Result<std::vector<Cookie>>> answer;
  platform_->all_cookies_async([&](Result<std::vector<Cookie>> cookies) { answer = std::move(cookies); });
  EXPECT_FALSE(answer.has_value());
  ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
  ASSERT_TRUE(*answer) << answer->error();
  EXPECT_TRUE(std::any_of((*answer)->begin(), (*answer)->end(), [](const Cookie& cookie) {
    return cookie.name == "QX_REFRESH" && cookie.value == "vaulted";
  }));

  // A new web context on the same data folder reads the persisted store.
  platform_.reset();
  auto created = GtkPlatform::create({home_.root() / "webview", "tessaran-test"});
  ASSERT_TRUE(created) << created.error();
  platform_ = std::move(*created);
  // The host belongs to the platform object, so the replacement needs it set again.
  platform_->set_host(&host_);
  std::optional<Cookie> again;
  // The lookup is repeated because the first read may come before the stored cookies are loaded.
  ASSERT_TRUE(pump_until([&] {
    again = find("QX_REFRESH");
    return again.has_value();
  }));
  EXPECT_EQ(again->value, "vaulted");
}

}  // namespace
}  // namespace tessaran::platform::gtk::testing_support
