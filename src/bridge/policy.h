#pragma once

// The host and navigation policy of product tabs: which hosts and paths are the
// product's, which product paths open outside the tab, which pages of other parties a
// tab may show, which URLs are downloads, account pages or support mail, and the short
// form of a URL for log lines. Every test is pure; the host names are build settings.
//
//   if (is_log_in_page(url)) ...
//   log::debug(target, "nav[{}]: {}", label, loggable_url(url));

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url/url.h"

namespace tessaran::bridge {

struct HostSettings {
  std::string product_web_host;
  std::string product_bare_domain;
  std::vector<std::string> video_embed_hosts;
  std::vector<std::string> document_picker_hosts;
  std::vector<std::string> captcha_hosts;
  std::string challenge_host;
  std::string product_content_domain;
  std::string media_cdn_host;
  std::string cloud_storage_host;
  std::vector<std::string> download_cdn_hosts;
  std::string numbered_download_prefix;
  std::vector<std::string> account_hosts;
  std::vector<std::string> support_mail_domains;
};

// The build's settings.
const HostSettings& host_settings();

struct LocaleSplit {
  std::optional<std::string_view> locale;
  std::string path;
};
// Takes one leading locale segment ("es", "br", ...) off a path.
LocaleSplit product_locale_prefixes(std::string_view path);

bool is_allowed_product_host(const Url& url);
bool is_log_in_page(const Url& url);
bool is_sign_in_flow_url(bool is_home_tab, const Url& url);
bool is_product_logout_url(const Url& url);

enum class SpecialPathClass { Admin, Billing, CaptchaVerify };
std::optional<SpecialPathClass> special_product_path(const Url& url);
// "admin-path", "billing-path", "captcha-verify-path"; "unclassified" for none.
std::string_view special_path_reason(std::optional<SpecialPathClass> path_class);

bool is_video_embed_host(const Url& url);
bool is_document_picker_url(const Url& url);
bool is_captcha_url(const Url& url);
bool is_challenge_host(const Url& url);
bool is_product_content_host(const Url& url);
bool is_video_cdn_url(const Url& url);
bool is_local_backend_storage_url(const Url& url);
bool has_archive_extension(std::string_view text);
bool is_allowed_video_source_url(const Url& url);
bool is_product_cdn_download_url(const Url& url);
bool is_sign_in_account_page(const Url& url);
// The normalised "mailto:local@domain" of a support address; none otherwise.
std::optional<Url> is_support_mail_url(const Url& url);

// Never the query, fragment or user information: host+path on the product's hosts,
// the host alone elsewhere, scheme:path without a host.
std::string loggable_url(const Url& url);

// The development backend's host in runs with another API base; none otherwise.
std::optional<std::string> local_backend_api_base();

}  // namespace tessaran::bridge
