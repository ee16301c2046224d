/*
 * Sorts a URL into one kind by running a fixed series of tests, where the first match wins. A
 * scheme that starts with tessaran-, other than tessaran-local, must first pass the check of its
 * bridge parameter, which is then taken out of the pair list; failing it gives Other at once. The
 * shell-message tests read their parameters from that pair list and not from the URL's own query.
 * A message whose parameters do not fit is not refused on the spot but falls through to the later
 * host and path tests, with Other as the last resort.
 */
#include "bridge/classify.h"

#include <cmath>
#include <cstdlib>

#include <sodium.h>

#include "base/json_depth.h"
#include "base/url/form_urlencoded.h"
#include "bridge/policy.h"
#include "tabs/tabs.h"

namespace tessaran::bridge {
namespace {

// The first of several equal names wins, so x=1&x=2 gives "1". The pointer leads into `pairs` and
// is good only while that list lives unchanged.
const std::string* first_param(const FormPairs& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return &value;
  }
  return nullptr;
}

// A missing, unparsable or non-product "url" gives the same empty result, so a caller holding a
// value knows it passed the product test.
std::optional<Url> product_param(const FormPairs& pairs) {
  const auto* text = first_param(pairs, "url");
  if (!text) return std::nullopt;
  auto parsed = Url::parse(*text);
  if (!parsed || !tabs::is_product_url(*parsed)) return std::nullopt;
  return std::move(*parsed);
}

// The grammar is checked by hand because strtod alone would also take leading white space, "inf",
// "nan" and hexadecimal.
std::optional<double> parse_number(std::string_view text) {
  // Optional sign, digits with an optional fraction, optional exponent.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  // Digits on either side of the point are enough: "5." and ".5" pass, while "." and "+" stop
  // here.
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exponent;
    if (exponent == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // strtod needs a terminating zero, which a string_view does not promise.
  const std::string copy(text);
  const double value = std::strtod(copy.c_str(), nullptr);
  // A well-formed number can still overflow: "1e999" becomes infinity and is refused. Both 0 and
  // 10000 are accepted.
  if (!std::isfinite(value) || value < 0 || value > 10000) return std::nullopt;
  // "-0" passes the range test because -0.0 is not below 0; this turns it into plain zero.
  return value == 0 ? 0.0 : value;
}

std::optional<double> number_param(const FormPairs& pairs, std::string_view name) {
  const auto* text = first_param(pairs, name);
  return text ? parse_number(*text) : std::nullopt;
}

// Deepest nesting of arrays and objects outside strings.
bool within_depth(std::string_view text, int limit) {
  // Only the count matters here, not whether brackets pair up: with a limit of 2, "[[" passes and
  // "[[[" fails. Unclosed or mismatched brackets are left for the parser.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string and expose brackets
        // inside it to the count.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::optional<ClassifiedTabUrl> web_event(const Url& url, const FormPairs& pairs, std::size_t href_length,
                                          const TabUrlContext& context) {
  // For a message that carried the bridge parameter, this length is the one without it, so the
  // token does not use up the page's allowance.
  if (href_length > kMaxWebEventUrlBytes) return std::nullopt;
  if (url.scheme() != "tessaran-web-event" || url.host() != "emit") return std::nullopt;
  const auto path = url.path();
  if (!(path.empty() || path == "/")) return std::nullopt;
  if (!url.username().empty() || !url.password().empty() || url.port() || url.fragment()) return std::nullopt;
  const std::string* name = nullptr;
  const std::string* payload_text = nullptr;
  for (const auto& [key, value] : pairs) {
    // The slot is null for an unknown key and already filled for a repeated one; either refuses
    // the whole event, so the query holds exactly one name and one payload.
    const std::string** slot = key == "name" ? &name : key == "payload" ? &payload_text : nullptr;
    if (!slot || *slot) return std::nullopt;
    *slot = &value;
  }
  if (!name || !payload_text || !is_valid_web_event_name(*name)) return std::nullopt;
  auto payload = parse_web_event_payload(*payload_text);
  if (!payload) return std::nullopt;
  // Tested before the page check, so a health report is taken from any page, even when the page
  // URL is absent.
  if (*name == kHealthReportName) {
    return ClassifiedTabUrl{HealthReport{std::move(*payload), context.page_url, *name}};
  }
  // An event keeps its payload only when the sending page is a product page; otherwise the name
  // alone is passed on.
  if (context.page_url && tabs::is_product_url(*context.page_url)) {
    return ClassifiedTabUrl{WebEvent{*name, std::move(*payload), *context.page_url}};
  }
  return ClassifiedTabUrl{ForeignWebEvent{*name}};
}

// `pairs` and `href_length` are those of the URL with its query rebuilt from the kept
// parameters; nothing else of the URL changes.
TabUrlKind classify_kind(const Url& url, const FormPairs& pairs, std::size_t href_length,
                         const TabUrlContext& context) {
  const auto& scheme = url.scheme();
  const auto& host = url.host();
  if (scheme == "tessaran-link-context" && host == "open") {
    auto inner = product_param(pairs);
    auto x = number_param(pairs, "x");
    auto y = number_param(pairs, "y");
    if (inner && x && y) return LinkContextMenu{std::move(*inner), *x, *y};
  }
  if (scheme == "tessaran-tab" && host == "open") {
    if (auto inner = product_param(pairs)) {
      const auto* focus = first_param(pairs, "focus");
      const auto* force = first_param(pairs, "force");
      // The defaults differ: only focus=0 turns focus off and only force=1 turns force on, so
      // focus=false still focuses.
      return OpenTab{std::move(*inner), !(focus && *focus == "0"), force && *force == "1"};
    }
  }
  if (scheme == "tessaran-theme" && host == "changed") {
    const auto* theme = first_param(pairs, "theme");
    if (theme && (*theme == "dark" || *theme == "light" || *theme == "system")) return ThemeChanged{*theme};
  }
  if (scheme == "tessaran-network" && host == "status") {
    const auto* status = first_param(pairs, "status");
    if (status && (*status == "online" || *status == "suspect")) return NetworkStatus{*status};
  }
  // Only the kind is taken; the sign-out flag is filled in by classify_tab_url.
  if (auto event = web_event(url, pairs, href_length, context)) return std::move(event->kind);
  if (scheme == "tessaran-ready" && host == "loaded") {
    if (auto inner = product_param(pairs)) {
      // Has to come before Ready, since `inner` is already known to be a product URL and would
      // otherwise always be reported as that.
      if (is_sign_in_flow_url(context.is_home_tab, *inner)) return HomeSignInReady{};
      return Ready{std::move(*inner)};
    }
  }
  // The narrower page tests run before the general product test, so a URL that meets both gets the
  // narrower kind.
  if (is_log_in_page(url)) return LogInPage{};
  if (special_product_path(url)) return SpecialProductPath{};
  if (tabs::is_product_url(url)) return ProductPage{};
  if (is_video_embed_host(url) || is_document_picker_url(url) || is_captcha_url(url) || is_challenge_host(url) ||
      is_product_content_host(url)) {
    return AllowedThirdParty{};
  }
  if (is_allowed_video_source_url(url) || is_product_cdn_download_url(url)) return DownloadHost{};
  if (is_sign_in_account_page(url)) return AccountEscape{};
  if (auto mail = is_support_mail_url(url)) return SupportMail{std::move(*mail)};
  return Other{};
}

}  // namespace

std::string_view tab_url_kind_name(const TabUrlKind& kind) {
  // The variant's index picks the entry, so this list must follow the order of TabUrlKind; a kind
  // added or moved there needs the same change here.
  static constexpr std::string_view kNames[] = {
      "LinkContextMenu", "OpenTab",         "ThemeChanged", "NetworkStatus", "HealthReport",       "WebEvent",
      "ForeignWebEvent", "HomeSignInReady", "Ready",        "LogInPage",     "SpecialProductPath", "AllowedThirdParty",
      "DownloadHost",    "AccountEscape",   "SupportMail",  "Other",         "ProductPage"};
  return kNames[kind.index()];
}

bool is_valid_web_event_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  if (name.front() < 'a' || name.front() > 'z' || name.back() == '-') return false;
  char previous = 0;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    // `previous` catches doubled hyphens: "a-b" passes and "a--b" fails.
    if (!ok || (c == '-' && previous == '-')) return false;
    previous = c;
  }
  return true;
}

std::optional<WebJson> parse_web_event_payload(std::string_view text) {
  // Size and depth are measured on the raw text, so nothing over the limits reaches the parser.
  if (text.size() > kMaxWebEventPayloadBytes || !within_depth(text, kMaxWebEventDepth)) return std::nullopt;
  auto value = json_depth::parse_bounded<WebJson>(text);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

ClassifiedTabUrl classify_tab_url(const Url& url, const TabUrlContext& context) {
  // Only the query changes when the token is taken out, so the sign-out test and every
  // other part of the URL read the same; the rebuilt query's length is worked out.
  const bool sign_out = is_product_logout_url(url);
  if (url.scheme().starts_with("tessaran-") && url.scheme() != "tessaran-local") {
    int count = 0;
    bool mismatch = false;
    FormPairs kept;
    for (auto& [name, value] : form_urlencoded_parse(url.query().value_or(""))) {
      if (name != "bridge") {
        kept.emplace_back(std::move(name), std::move(value));
        continue;
      }
      ++count;
      const auto& expected = context.expected_token;
      // The sizes are compared first because sodium_memcmp reads the same number of bytes from
      // both sides; its running time does not depend on where they differ.
      if (value.size() != expected.size() || sodium_memcmp(value.data(), expected.data(), expected.size()) != 0) {
        mismatch = true;
      }
    }
    // A missing, wrong or repeated token gives Other, even if both copies of a repeated one are
    // right. The sign-out flag is still reported.
    if (count != 1 || mismatch) return {Other{}, sign_out};
    // The extra 1 is the "?". With an href of 100 bytes, a query of 30 and a kept query of 9, the
    // length is 100 - 31 + 10 = 79; when nothing is kept, the "?" goes too.
    const std::size_t old_query = url.query() ? url.query()->size() + 1 : 0;
    const std::size_t new_query = kept.empty() ? 0 : form_urlencoded_serialize(kept).size() + 1;
    return {classify_kind(url, kept, url.href().size() - old_query + new_query, context), sign_out};
  }
  return {classify_kind(url, url.query_pairs(), url.href().size(), context), sign_out};
}

}  // namespace tessaran::bridge
