#pragma once

// Avatar images as data URLs: an https image fetched natively through a client of its
// own (no agent, no cookies, at most three redirects, https only), so a page can show
// it without loading the remote image itself.
//
//   auto client = avatar_client();
//   std::optional<std::string> data_url = download_avatar_data_url(url, *client);

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/client.h"
#include "base/result.h"
#include "base/url/url.h"
#include "framework/dispatch.h"

namespace tessaran::session {

inline constexpr std::size_t kMaxAvatarUrlBytes = 2048;
inline constexpr std::size_t kMaxAvatarBytes = 2'097'152;

bool is_https_url(const Url& url);
// Built on first success and kept for the run.
Result<http::Client> avatar_client();
std::optional<std::string> download_avatar_data_url(std::string_view url, const http::Client& client);
// The command's body.
Result<std::optional<std::string>> fetch_tessaran_avatar(std::string_view avatar_url);
void fetch_tessaran_avatar_command(framework::Invoke& call);
// Builds both HTTP clients ahead of their first use; logs how that went.
void warm_http_clients();
// Standard alphabet, padded, no line breaks, appended to `out`.
void append_base64(std::string& out, std::string_view bytes);

}  // namespace tessaran::session
