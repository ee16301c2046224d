#pragma once

// Turns any URL a product tab is about to open into exactly one kind with its data,
// plus the sign-out flag. Shell-message URLs (tessaran-tab://open?..., ...) must carry
// exactly one `bridge` parameter equal to the process token; the rest is sorted by the
// host policy. Pure: it decides nothing and logs nothing.
//
//   auto classified = classify_tab_url(url, {.page_url = current, .expected_token = tabs::bridge_token()});
//   if (auto* open = std::get_if<OpenTab>(&classified.kind)) ...

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/url/url.h"

namespace tessaran::bridge {

using WebJson = nlohmann::ordered_json;

inline constexpr std::size_t kMaxWebEventUrlBytes = 65536;
inline constexpr std::size_t kMaxWebEventPayloadBytes = 16384;
inline constexpr int kMaxWebEventDepth = 128;
inline constexpr std::string_view kHealthReportName = "tab-health-report";

struct LinkContextMenu {
  Url url;
  double x = 0;
  double y = 0;
};
struct OpenTab {
  Url url;
  bool focus = true;
  bool force = false;
};
struct ThemeChanged {
  std::string theme;
};
struct NetworkStatus {
  std::string status;
};
struct HealthReport {
  WebJson payload;
  std::optional<Url> page_url;
  std::string name;
};
struct WebEvent {
  std::string name;
  WebJson payload;
  Url page_url;
};
struct ForeignWebEvent {
  std::string name;
};
struct HomeSignInReady {};
struct Ready {
  Url url;
};
struct LogInPage {};
struct SpecialProductPath {};
struct AllowedThirdParty {};
struct DownloadHost {};
struct AccountEscape {};
struct SupportMail {
  Url mail_url;
};
struct Other {};
struct ProductPage {};

// In the order of their discriminants.
using TabUrlKind = std::variant<LinkContextMenu, OpenTab, ThemeChanged, NetworkStatus, HealthReport, WebEvent,
                                ForeignWebEvent, HomeSignInReady, Ready, LogInPage, SpecialProductPath,
                                AllowedThirdParty, DownloadHost, AccountEscape, SupportMail, Other, ProductPage>;

// The kind's name as written above ("OpenTab"), for tests and debug lines.
std::string_view tab_url_kind_name(const TabUrlKind& kind);

struct TabUrlContext {
  std::optional<Url> page_url;
  std::string expected_token;
  bool is_home_tab = false;
};

struct ClassifiedTabUrl {
  TabUrlKind kind;
  bool sign_out_url = false;
};

ClassifiedTabUrl classify_tab_url(const Url& url, const TabUrlContext& context);

// 1-64 bytes of lower-case words of letters and digits joined by single "-", first a letter.
bool is_valid_web_event_name(std::string_view name);

// One JSON value with white space around it, nested at most 128 deep.
std::optional<WebJson> parse_web_event_payload(std::string_view text);

}  // namespace tessaran::bridge
