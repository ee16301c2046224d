// The host policy and the classification of tab URLs, as tables.

#include <gtest/gtest.h>

#include "bridge/classify.h"
#include "bridge/policy.h"
#include "tabs/bridge_token.h"

namespace tessaran::bridge {
namespace {

// A parse failure is recorded without stopping, because the fatal assertions cannot be used in a
// function that returns a value. The about:blank fallback gives the caller a valid Url to carry on
// with.
Url url_of(std::string_view text) {
  auto parsed = Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : *Url::parse("about:blank");
}

TEST(Policy, ProductPathsAndAdmittedHosts) {
  struct Case {
    const char* url;
    bool log_in;
    std::string_view special;  // reason word, "" for none
  };
  // The rows come in near pairs that fix the boundaries. The bare root is a log-in page on www
  // only, and es counts as a locale prefix where xx does not. Admin matches whole path segments,
  // so administrator is free; verify matches only the exact path; pricing also matches with a
  // hyphenated suffix, but not as pricingx.
  const Case cases[] = {
      {"https://www.tessaran.com/", true, ""},
      {"https://www.tessaran.com//", true, ""},
      {"https://www.tessaran.com/app", false, ""},
      {"https://tessaran.com/", false, ""},
      {"https://tessaran.com/log-in", true, ""},
      {"https://www.tessaran.com/es/log-in/", true, ""},
      {"https://www.tessaran.com/es/", false, ""},
      {"https://www.tessaran.com/xx/log-in", false, ""},
      {"http://www.tessaran.com/", false, ""},
      {"https://www.tessaran.com/app/admin", false, "admin-path"},
      {"https://www.tessaran.com/app/admin/users", false, "admin-path"},
      {"https://www.tessaran.com/de/app/admin/", false, "admin-path"},
      {"https://www.tessaran.com/app/administrator", false, ""},
      {"https://www.tessaran.com/app/verify", false, "captcha-verify-path"},
      {"https://www.tessaran.com/app/verify/x", false, ""},
      {"https://www.tessaran.com/pricing", false, "billing-path"},
      {"https://www.tessaran.com/pricing/annual", false, "billing-path"},
      {"https://tessaran.com/pricing-teams", false, "billing-path"},
      {"https://www.tessaran.com/es/checkout/", false, "billing-path"},
      {"https://www.tessaran.com/pricingx", false, ""},
      {"https://other.tessaran.com/pricing", false, ""},
  };
  for (const auto& c : cases) {
    const auto url = url_of(c.url);
    EXPECT_EQ(is_log_in_page(url), c.log_in) << c.url;
    const auto special = special_product_path(url);
    // No match is turned into an empty word, so one table column covers both outcomes.
    EXPECT_EQ(special ? special_path_reason(special) : std::string_view(), c.special) << c.url;
  }
  // Just one locale prefix is taken off, so "/es/de/x" leaves "/de/x". A path that was nothing but
  // the prefix becomes "/", and upper case is not recognised as a locale.
  EXPECT_EQ(product_locale_prefixes("/es/de/x").path, "/de/x");
  EXPECT_EQ(product_locale_prefixes("/es").path, "/");
  EXPECT_FALSE(product_locale_prefixes("/ES/x").locale);

  // The path counts as well as the host in several of these checks: a watch page is not an embed,
  // and pickerx is not the picker. The content host also needs a dot before the domain, so a name
  // that merely ends in the same letters is refused.
  EXPECT_TRUE(is_video_embed_host(url_of("https://www.youtube-nocookie.com/embed/x")));
  EXPECT_FALSE(is_video_embed_host(url_of("https://www.youtube.com/watch?v=x")));
  EXPECT_TRUE(is_challenge_host(url_of("https://challenges.cloudflare.com/anything")));
  EXPECT_TRUE(is_product_content_host(url_of("https://a.b.tessaranusercontent.com/custom/x")));
  EXPECT_FALSE(is_product_content_host(url_of("https://a.tessaranusercontent.com/other")));
  EXPECT_FALSE(is_product_content_host(url_of("https://xtessaranusercontent.com/custom/x")));
  EXPECT_TRUE(is_document_picker_url(url_of("https://docs.google.com/picker")));
  EXPECT_FALSE(is_document_picker_url(url_of("https://docs.google.com/pickerx")));
}

TEST(Policy, DownloadsAccountsMailAndLogForms) {
  // The download parameter admits an .mp4 with or without an equals sign, but does not make up for
  // a port in the URL.
  EXPECT_TRUE(is_allowed_video_source_url(url_of("https://media.drovane.com/v.mp4?download")));
  EXPECT_TRUE(is_allowed_video_source_url(url_of("https://media.drovane.com/v.mp4?download=")));
  EXPECT_FALSE(is_allowed_video_source_url(url_of("https://media.drovane.com:8443/v.mp4?download")));
  // Without that parameter the file extension decides, ignoring case, or else an attachment
  // disposition in the query. An archive name on another host is still refused.
  EXPECT_TRUE(is_allowed_video_source_url(url_of("https://media.drovane.com/a/B.ZIP")));
  EXPECT_FALSE(is_allowed_video_source_url(url_of("https://media.drovane.com/a/b.mp4")));
  EXPECT_TRUE(is_allowed_video_source_url(
      url_of("https://media.drovane.com/f?response-content-disposition=attachment%3B%20filename%3D%22data.csv%22")));
  EXPECT_FALSE(is_allowed_video_source_url(url_of("https://storage.googleapis.com/b/x.zip")));
  // Surrounding spaces and quotes are ignored. The extension must be complete and follow a dot, so
  // zipx and a bare "zip" both fail.
  EXPECT_TRUE(has_archive_extension(" 'a/b.tar.gz' "));
  EXPECT_FALSE(has_archive_extension("x.tgz"));
  EXPECT_FALSE(has_archive_extension("x.zipx"));
  EXPECT_FALSE(has_archive_extension("zip"));

  EXPECT_TRUE(is_product_cdn_download_url(url_of("https://png.tessaran.com/x")));
  // The host may be dl alone or dl followed by digits only, and the scheme must be https.
  EXPECT_TRUE(is_product_cdn_download_url(url_of("https://dl.tessaran.com/x")));
  EXPECT_TRUE(is_product_cdn_download_url(url_of("https://dl42.tessaran.com/x")));
  EXPECT_FALSE(is_product_cdn_download_url(url_of("https://dl4a.tessaran.com/x")));
  EXPECT_FALSE(is_product_cdn_download_url(url_of("http://dl4.tessaran.com/x")));
  EXPECT_TRUE(is_sign_in_account_page(url_of("https://accounts.google.com/x?y")));

  // The address is rebuilt rather than passed on: the subject is dropped and the domain lowered,
  // while the case of the part before the @ is kept.
  auto mail = is_support_mail_url(url_of("mailto:Help.Me+x@TESSARAN.COM?subject=hi"));
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->href(), "mailto:Help.Me+x@tessaran.com");
  // Percent signs, spaces and non-ASCII letters are refused in the mailbox name even when
  // percent-encoded, and so is an empty name.
  EXPECT_FALSE(is_support_mail_url(url_of("mailto:a%25b@tessaran.com")));
  EXPECT_FALSE(is_support_mail_url(url_of("mailto:a%20b@tessaran.com")));
  EXPECT_FALSE(is_support_mail_url(url_of("mailto:%C3%A9@tessaran.com")));
  EXPECT_FALSE(is_support_mail_url(url_of("mailto:a@example.com")));
  EXPECT_FALSE(is_support_mail_url(url_of("mailto:@tessaran.com")));

  // Only the host is kept for a foreign site, whereas a product URL keeps its path. Credentials,
  // query and fragment are dropped, which keeps sign-in codes and tokens out of the log.
  EXPECT_EQ(loggable_url(url_of("https://u:p@example.com/secret?token=1#x")), "example.com");
  EXPECT_EQ(loggable_url(url_of("https://www.tessaran.com/app/x?code=1#y")), "www.tessaran.com/app/x");
  EXPECT_EQ(loggable_url(url_of("about:blank")), "about:blank");
  EXPECT_EQ(loggable_url(url_of("mailto:a@b.c?body=x")), "mailto:a@b.c");
  EXPECT_FALSE(local_backend_api_base());
}

// Every shell-message URL here ends with the bridge parameter, as the scripts send it.
std::string with_token(std::string text, std::string_view token = tabs::bridge_token()) {
  // Choosing the separator from the text lets this be applied twice to one URL, which is how the
  // duplicate-token case is built.
  text += text.find('?') == std::string::npos ? "?" : "&";
  return text + "bridge=" + std::string(token);
}

// The defaults describe an ordinary tab on a product page that is not the home tab. The context
// always holds the real token, so a test of a bad token has to change the URL instead.
ClassifiedTabUrl classify(std::string_view text, std::optional<std::string> page = "https://www.tessaran.com/app",
                          bool home = false) {
  TabUrlContext context{page ? std::optional<Url>(url_of(*page)) : std::nullopt, tabs::bridge_token(), home};
  return classify_tab_url(url_of(text), context);
}

// Reduces a result to the name of its kind, so the tables can hold plain words and a failed row
// prints readably.
std::string kind_of(std::string_view text, std::optional<std::string> page = "https://www.tessaran.com/app",
                    bool home = false) {
  return std::string(tab_url_kind_name(classify(text, std::move(page), home).kind));
}

TEST(Classify, TheBridgeToken) {
  const std::string token = tabs::bridge_token();
  // The checks below index up to position 31, so a wrong length must stop the test here.
  ASSERT_EQ(token.size(), 32u);
  // Positions 12 and 16 are where a version 4 UUID written without hyphens keeps its version and
  // variant digits.
  EXPECT_EQ(token[12], '4');
  EXPECT_NE(std::string("89ab").find(token[16]), std::string::npos);
  std::string one_off = token;
  // A final 0 becomes 1 and anything else becomes 0, so the copy always differs, and only in its
  // last character. A comparison that stopped early would accept it.
  one_off[31] = one_off[31] == '0' ? '1' : '0';
  const std::string theme = "tessaran-theme://changed?theme=dark";
  EXPECT_EQ(kind_of(with_token(theme)), "ThemeChanged");
  EXPECT_EQ(kind_of(theme), "Other");
  // Two bridge parameters are refused even when both hold the right token.
  EXPECT_EQ(kind_of(with_token(with_token(theme))), "Other");
  EXPECT_EQ(kind_of(with_token(theme, one_off)), "Other");
  // A token that is one character short, one too long or empty must fail too, so matching a prefix
  // is not enough.
  EXPECT_EQ(kind_of(with_token(theme, token.substr(0, 31))), "Other");
  EXPECT_EQ(kind_of(with_token(theme, token + "0")), "Other");
  EXPECT_EQ(kind_of(with_token(theme, "")), "Other");
  // The token may come first too; it is never part of what is classified.
  EXPECT_EQ(kind_of("tessaran-theme://changed?bridge=" + token + "&theme=light"), "ThemeChanged");
  // The local-file scheme carries no token and is never a message.
  EXPECT_EQ(kind_of("tessaran-local://localhost/x/frame-1.jpg"), "Other");
}

TEST(Classify, MessageKindsAndTheirData) {
  struct Case {
    std::string url;
    const char* kind;
  };
  // Values are matched exactly, so Dark with a capital is refused. Coordinates run from 0 to 10000
  // inclusive and may be any finite number: 2e2 is read as 200 and -0 passes, while 1e999
  // overflows a double and is refused. Both coordinates are required, and tab-open messages are
  // refused for a URL outside the product.
  const Case cases[] = {
      {with_token("tessaran-theme://changed?theme=Dark"), "Other"},
      {with_token("tessaran-theme://changed?theme=system"), "ThemeChanged"},
      {with_token("tessaran-network://status?status=online"), "NetworkStatus"},
      {with_token("tessaran-network://status?status=offline"), "Other"},
      {with_token("tessaran-tab://open?url=https%3A%2F%2Fwww.tessaran.com%2Fapp"), "OpenTab"},
      {with_token("tessaran-tab://open?url=https%3A%2F%2Fexample.com%2F"), "Other"},
      {with_token("tessaran-tab://other?url=https%3A%2F%2Fwww.tessaran.com%2Fapp"), "Other"},
      {with_token("tessaran-link-context://open?url=https://www.tessaran.com/a&x=0&y=10000"), "LinkContextMenu"},
      {with_token("tessaran-link-context://open?url=https://www.tessaran.com/a&x=1.5&y=2e2"), "LinkContextMenu"},
      {with_token("tessaran-link-context://open?url=https://www.tessaran.com/a&x=-0&y=3"), "LinkContextMenu"},
      {with_token("tessaran-link-context://open?url=https://www.tessaran.com/a&x=10000.5&y=3"), "Other"},
      {with_token("tessaran-link-context://open?url=https://www.tessaran.com/a&x=-1&y=3"), "Other"},
      {with_token("tessaran-link-context://open?url=https://www.tessaran.com/a&x=inf&y=3"), "Other"},
      {with_token("tessaran-link-context://open?url=https://www.tessaran.com/a&x=1e999&y=3"), "Other"},
      {with_token("tessaran-link-context://open?url=https://www.tessaran.com/a&x=abc&y=3"), "Other"},
      {with_token("tessaran-link-context://open?url=https://www.tessaran.com/a&x=3"), "Other"},
      {with_token("tessaran-ready://loaded?url=https%3A%2F%2Fwww.tessaran.com%2Fapp"), "Ready"},
      {"https://www.tessaran.com/app/x", "ProductPage"},
      {"https://www.tessaran.com/log-in", "LogInPage"},
      {"https://www.tessaran.com/pricing", "SpecialProductPath"},
      {"https://www.youtube.com/embed/x", "AllowedThirdParty"},
      {"https://dl3.tessaran.com/file", "DownloadHost"},
      {"https://myaccount.google.com/", "AccountEscape"},
      {"mailto:support@tessaran.com", "SupportMail"},
      {"https://example.com/", "Other"},
      {"about:blank", "Other"},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_of(c.url), c.kind) << c.url;

  auto tab = classify(with_token("tessaran-tab://open?url=https%3A%2F%2Fwww.tessaran.com%2Fapp&focus=0&force=1"));
  ASSERT_TRUE(std::holds_alternative<OpenTab>(tab.kind));
  EXPECT_FALSE(std::get<OpenTab>(tab.kind).focus);
  EXPECT_TRUE(std::get<OpenTab>(tab.kind).force);
  // Only the exact values 0 and 1 change the flags. With "no" and "true" they keep their defaults,
  // which are focus on and force off.
  tab = classify(with_token("tessaran-tab://open?url=https%3A%2F%2Fwww.tessaran.com%2Fapp&focus=no&force=true"));
  EXPECT_TRUE(std::get<OpenTab>(tab.kind).focus);
  EXPECT_FALSE(std::get<OpenTab>(tab.kind).force);
  // When a parameter is repeated the first one wins, so x is 12 and not 99.
  auto menu = classify(with_token("tessaran-link-context://open?url=https://www.tessaran.com/a&x=12&y=34&x=99"));
  ASSERT_TRUE(std::holds_alternative<LinkContextMenu>(menu.kind));
  EXPECT_EQ(std::get<LinkContextMenu>(menu.kind).x, 12);
  EXPECT_EQ(std::get<LinkContextMenu>(menu.kind).y, 34);

  // The same message from the same log-in page changes kind with the home flag alone.
  const std::string ready = with_token("tessaran-ready://loaded?url=https%3A%2F%2Fwww.tessaran.com%2Flog-in");
  EXPECT_EQ(kind_of(ready, "https://www.tessaran.com/log-in", true), "HomeSignInReady");
  EXPECT_EQ(kind_of(ready, "https://www.tessaran.com/log-in", false), "Ready");
}

// The extra text goes in unencoded, ahead of the token, so a test can add raw parameters to an
// otherwise valid event.
std::string web_event(std::string_view name, std::string_view payload, std::string_view extra = "") {
  FormPairs pairs{{"name", std::string(name)}, {"payload", std::string(payload)}};
  return with_token("tessaran-web-event://emit?" + form_urlencoded_serialize(pairs) + std::string(extra));
}

TEST(Classify, WebEventsAndTheirLimits) {
  // Any complete JSON value will do, including null, and whitespace around it is allowed. Empty
  // text or anything left over after the value is refused.
  EXPECT_EQ(kind_of(web_event("auth-anonymous", "{\"a\":1}")), "WebEvent");
  EXPECT_EQ(kind_of(web_event("auth-anonymous", "null")), "WebEvent");
  EXPECT_EQ(kind_of(web_event("auth-anonymous", "")), "Other");
  EXPECT_EQ(kind_of(web_event("auth-anonymous", "{} x")), "Other");
  EXPECT_EQ(kind_of(web_event("auth-anonymous", "  [1, 2]  ")), "WebEvent");
  // The set of parameters is closed: an unknown one or a second name turns the whole message down,
  // although the first name and payload are valid.
  EXPECT_EQ(kind_of(web_event("auth-anonymous", "1", "&more=1")), "Other");
  EXPECT_EQ(kind_of(web_event("auth-anonymous", "1", "&name=x")), "Other");
  // A name starts with a lowercase letter, and single hyphens may only stand between its parts.
  for (const char* bad : {"two--hyphens", "trailing-", "1digit", "Upper", "", "under_score"}) {
    EXPECT_EQ(kind_of(web_event(bad, "1")), "Other") << bad;
  }
  EXPECT_TRUE(is_valid_web_event_name(std::string(64, 'a')));
  EXPECT_FALSE(is_valid_web_event_name(std::string(65, 'a')));

  // Payload size: 16384 bytes are accepted, one more is not.
  const std::string at_limit = "\"" + std::string(kMaxWebEventPayloadBytes - 2, 'x') + "\"";
  EXPECT_EQ(kind_of(web_event("big", at_limit)), "WebEvent");
  EXPECT_EQ(kind_of(web_event("big", "\"" + std::string(kMaxWebEventPayloadBytes - 1, 'x') + "\"")), "Other");
  // Nesting: 128 levels are accepted, 129 are not; brackets inside strings do not count.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(kind_of(web_event("deep", nested(128))), "WebEvent");
  EXPECT_EQ(kind_of(web_event("deep", nested(129))), "Other");
  // The 200 brackets sit inside a string, so the real depth here is one.
  EXPECT_EQ(kind_of(web_event("deep", "[\"" + std::string(200, '[') + "\"]")), "WebEvent");
  // The whole URL: at most 65536 bytes.
  const std::string near = web_event("x", "1", "");
  // Written out by hand to vary the shape of the URL. A single slash after emit is accepted; a
  // longer path, a port or a fragment is not.
  const std::string padded = "tessaran-web-event://emit/?name=x&payload=1&bridge=" + tabs::bridge_token();
  EXPECT_EQ(kind_of(padded), "WebEvent");
  EXPECT_EQ(kind_of("tessaran-web-event://emit/x?name=x&payload=1&bridge=" + tabs::bridge_token()), "Other");
  EXPECT_EQ(kind_of("tessaran-web-event://emit:1/?name=x&payload=1&bridge=" + tabs::bridge_token()), "Other");
  EXPECT_EQ(kind_of(web_event("x", "1") + "#f"), "Other");
  // Payload data is kept exactly: unicode, plus, percent, ampersand, equals.
  auto event = classify(web_event("x", "{\"t\":\"é + % & = 😀\",\"b\":1,\"a\":2}"));
  ASSERT_TRUE(std::holds_alternative<WebEvent>(event.kind)) << near;
  const auto& payload = std::get<WebEvent>(event.kind).payload;
  // The keys come back as b then a, as they were sent, so the payload must be held in a JSON type
  // that preserves insertion order.
  EXPECT_EQ(payload.dump(), "{\"t\":\"é + % & = 😀\",\"b\":1,\"a\":2}");

  // From a tab that is not on a product page, or whose URL could not be read.
  EXPECT_EQ(kind_of(web_event("auth-anonymous", "1"), "https://example.com/"), "ForeignWebEvent");
  EXPECT_EQ(kind_of(web_event("auth-anonymous", "1"), std::nullopt), "ForeignWebEvent");
  // A health report is accepted even when the tab's URL is unknown, unlike other events. The
  // missing address is passed on as an empty page_url.
  auto health = classify(web_event("tab-health-report", "{}"), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<HealthReport>(health.kind));
  EXPECT_FALSE(std::get<HealthReport>(health.kind).page_url);
}

TEST(Classify, SignOutFlagOnEveryResult) {
  // The flag is separate from the kind: a sign-out address is still an ordinary ProductPage. It
  // matches a whole path segment regardless of case, allows a trailing slash, and applies to
  // product hosts only.
  EXPECT_TRUE(classify("https://www.tessaran.com/app/logout").sign_out_url);
  EXPECT_EQ(kind_of("https://www.tessaran.com/app/logout"), "ProductPage");
  EXPECT_TRUE(classify("https://www.tessaran.com/app/LogOut").sign_out_url);
  EXPECT_TRUE(classify("https://tessaran.com/sign-out/").sign_out_url);
  EXPECT_FALSE(classify("https://www.tessaran.com/app/logouts").sign_out_url);
  EXPECT_FALSE(classify("https://example.com/logout").sign_out_url);
  // A failed bridge check keeps the flag of the URL as given.
  EXPECT_FALSE(classify("tessaran-theme://changed?theme=dark").sign_out_url);
  EXPECT_TRUE(classify("https://www.tessaran.com/oauth-logout?bridge=x").sign_out_url);
}

}  // namespace
}  // namespace tessaran::bridge

namespace tessaran::bridge {
namespace {

// Lengths count the URL with the bridge parameter taken out, so a long token costs nothing;
// an over-long URL is never a web event.
TEST(Classify, TheWebEventUrlLimitAfterTheTokenIsTakenOut) {
  // Pads the payload with letters until the URL has the requested length, and only then adds the
  // token. The %22 at each end decodes to a quote, which makes the payload a JSON string. The
  // length must be at least 47, the size of head and tail together, or the unsigned subtraction
  // wraps around.
  auto url_of_length = [](std::size_t length) {
    const std::string head = "tessaran-web-event://emit?name=x&payload=%22";
    const std::string tail = "%22";
    std::string text = head + std::string(length - head.size() - tail.size(), 'a') + tail;
    EXPECT_EQ(text.size(), length);
    return text + "&bridge=" + tabs::bridge_token();
  };
  const TabUrlContext context{*Url::parse("https://www.tessaran.com/app"), tabs::bridge_token(), false};
  auto kind = [&](std::size_t length) {
    auto url = Url::parse(url_of_length(length));
    return std::string(tab_url_kind_name(classify_tab_url(*url, context).kind));
  };
  // At 16000 the payload decodes to 15953 letters and two quotes, 15955 bytes, which stays under
  // the separate payload limit of 16384.
  EXPECT_EQ(kind(16000), "WebEvent");
  EXPECT_EQ(kind(kMaxWebEventUrlBytes + 1), "Other");
}

}  // namespace
}  // namespace tessaran::bridge
