#include "crash/dsn.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tessaran::crash {
namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

TEST(Dsn, GoodDsnsGiveTheEnvelopeUrlAndAuth) {
  struct Row {
    std::string text;
    std::string envelope_url;
  };
  const Row rows[] = {
      {fmt::format("https://{}@sentry.example.com/43", kKey), "https://sentry.example.com/api/43/envelope/"},
      {fmt::format("https://{}@Sentry.Example.com:8443/43/", kKey), "https://sentry.example.com:8443/api/43/envelope/"},
      {fmt::format("http://{}@localhost:9000/prefix/7", kKey), "http://localhost:9000/prefix/api/7/envelope/"},
      // Empty path segments are dropped.
      {fmt::format("https://{}@sentry.example.com//43", kKey), "https://sentry.example.com/api/43/envelope/"},
      {fmt::format("http://{}@localhost:9000//a///b//7//", kKey), "http://localhost:9000/a/b/api/7/envelope/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto dsn = crash::parse_dsn(row.text);
    ASSERT_TRUE(dsn) << dsn.error();
    EXPECT_EQ(dsn->public_key, kKey);
    EXPECT_EQ(dsn->envelope_url(), row.envelope_url);
    EXPECT_EQ(crash::parse_dsn(dsn->to_string())->envelope_url(), row.envelope_url);
  }
  auto dsn = crash::parse_dsn(fmt::format("https://{}@sentry.example.com/43", kKey));
  EXPECT_EQ(dsn->auth_header("tessaran-desktop/1.5.0"),
            fmt::format("Sentry sentry_version=7, sentry_key={}, sentry_client=tessaran-desktop/1.5.0", kKey));
}

TEST(Dsn, BadDsnsAreRefusedWithTheText) {
  const std::string bad[] = {
      "",
      "not a url",
      fmt::format("ftp://{}@sentry.example.com/43", kKey),
      "https://0123456789abcdef@sentry.example.com/43",                  // short key
      "https://0123456789ABCDEF0123456789ABCDEF@sentry.example.com/43",  // upper-case key
      "https://0123456789abcdef0123456789abcdeg@sentry.example.com/43",  // not hex
      fmt::format("https://{}:secret@sentry.example.com/43", kKey),      // secret part
      fmt::format("https://sentry.example.com/43"),                      // no key
      fmt::format("https://{}@/43", kKey),                               // no host
      fmt::format("https://{}@sentry.example.com/", kKey),               // no project
      fmt::format("https://{}@sentry.example.com/abc", kKey),            // project not numeric
      fmt::format("https://{}@sentry.example.com:0/43", kKey),           // port 0
      fmt::format("https://{}@sentry.example.com:70000/43", kKey),       // port too big
      fmt::format("https://{}@sentry.example.com/43?x=1", kKey),         // query
      fmt::format("https://{}@sentry.exa mple.com/43", kKey),            // space in host
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    auto dsn = crash::parse_dsn(text);
    ASSERT_FALSE(dsn);
    EXPECT_EQ(dsn.error(), "invalid value for DSN");
  }
}

}  // namespace
}  // namespace tessaran::crash
