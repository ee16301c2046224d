#include <fmt/format.h>
#include <gtest/gtest.h>

#include "framework/acl/label_pattern.h"
#include "framework/acl/url_pattern.h"

namespace tessaran::acl {
namespace {

TEST(LabelPattern, MatchesWholeLabels) {
  struct Row {
    const char* pattern;
    const char* label;
    bool matches;
  };
  const Row rows[] = {
      {"tab-*", "tab-a1b2c", true}, {"tab-*", "tab-", true},
      {"tab-*", "tabs", false},     {"tab-*", "xtab-a", false},
      {"main", "main", true},       {"main", "main2", false},
      {"main", "MAIN", false},      {"main", "", false},
      {"t?b", "tab", true},         {"t?b", "tb", false},
      {"[ab]x", "bx", true},        {"[!ab]x", "ax", false},
      {"[!ab]x", "cx", true},       {"*", "anything/at:all", true},
      {"home", "home ", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.pattern) + " vs " + row.label);
    auto p = LabelPattern::compile(row.pattern);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->matches(row.label), row.matches);
  }
}

TEST(LabelPattern, RefusesMalformedPatterns) {
  for (const char* text : {"", "tab-[", "tab-[!", "tab-\\", "[]"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(LabelPattern::compile(text));
  }
}

TEST(UrlPattern, ParsesOnlyTheSupportedForms) {
  for (const char* good : {"https://www.tessaran.com/*", "http://localhost:*/*", "http://127.0.0.1:*/*",
                           "https://host.example:8443/*", "HTTPS://Host.Example/*"}) {
    SCOPED_TRACE(good);
    auto p = UrlPattern::parse(good);
    EXPECT_TRUE(p) << p.error();
  }
  // Everything else fails closed: no other path, no query or fragment, no user info,
  // no wildcard host or scheme, no IPv6, no stray bytes.
  for (const char* bad : {"https://www.tessaran.com",
                          "https://www.tessaran.com/",
                          "https://www.tessaran.com/app/*",
                          "https://www.tessaran.com/*?x",
                          "https://www.tessaran.com/*#f",
                          "https://*.tessaran.com/*",
                          "https://*/*",
                          "*://www.tessaran.com/*",
                          "https://u:p@www.tessaran.com/*",
                          "https://[::1]/*",
                          "https://host:99999/*",
                          "https://host:8x/*",
                          "https:///*",
                          "https://host/ *",
                          "tessaran-local://host/*",
                          "https:host/*",
                          "https://host\\x/*",
                          "https://ho%73t/*",
                          "https://host..com/*",
                          ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(UrlPattern::parse(bad));
  }
}

TEST(UrlPattern, MatchesSchemeHostAndPort) {
  struct Row {
    const char* pattern;
    const char* url;
    bool matches;
  };
  const Row rows[] = {
      {"https://www.tessaran.com/*", "https://www.tessaran.com/app/projects?x=1#y", true},
      {"https://www.tessaran.com/*", "https://www.tessaran.com", true},
      {"https://www.tessaran.com/*", "https://WWW.Tessaran.COM/app", true},
      {"https://www.tessaran.com/*", "https://www.tessaran.com:443/app", true},
      {"https://www.tessaran.com/*", "https://www.tessaran.com:8443/app", false},
      {"https://www.tessaran.com/*", "http://www.tessaran.com/app", false},
      {"https://www.tessaran.com/*", "https://evil.www.tessaran.com/app", false},
      {"https://www.tessaran.com/*", "https://www.tessaran.com.evil.com/app", false},
      {"https://www.tessaran.com/*", "https://www.tessaran.com./app", false},
      {"https://www.tessaran.com/*", "https://evil.com@www.tessaran.com/app", false},
      {"https://www.tessaran.com/*", "https://www.tessaran.com@evil.com/app", false},
      {"https://www.tessaran.com/*", "https://evil.com\\@www.tessaran.com/", false},
      {"https://www.tessaran.com/*", "https://www.tess%61ran.com/app", false},
      {"https://www.tessaran.com/*", "https://www.tessaran.com:443@evil.com/", false},
      {"http://127.0.0.1:*/*", "http://127.1:5173/", false},
      {"https://www.tessaran.com/*", "not a url", false},
      {"https://www.tessaran.com/*", "", false},
      {"http://localhost:*/*", "http://localhost:3000/x", true},
      {"http://localhost:*/*", "http://localhost/x", true},
      {"http://localhost:*/*", "https://localhost:3000/x", false},
      {"http://localhost:*/*", "http://localhost.evil.com:3000/x", false},
      {"http://127.0.0.1:*/*", "http://127.0.0.1:5173/", true},
      {"http://127.0.0.1:*/*", "http://127.0.0.2:5173/", false},
      {"https://host.example:8443/*", "https://host.example:8443/", true},
      {"https://host.example:8443/*", "https://host.example/", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.pattern) + " vs " + row.url);
    auto p = UrlPattern::parse(row.pattern);
    ASSERT_TRUE(p) << p.error();
    auto page = PageOrigin::parse(row.url);
    EXPECT_EQ(page && p->matches(*page), row.matches);
  }
}

}  // namespace
}  // namespace tessaran::acl
