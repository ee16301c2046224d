#pragma once

// The redirect rule of every download from a host the build settings name: a hop is
// followed only to a host the caller's test accepts, and only so many times.
//
//   config.redirect = http::redirect_within(5, [&](const Url& url) { return http::is_on_host_of(url, *setting); });

#include <cstddef>
#include <functional>

#include "base/http/client.h"
#include "base/url/url.h"

namespace tessaran::http {

// Follows a redirect while no more than `limit` URLs were visited and the target
// passes `host_test`; else refuses with "too many redirects" or "redirect to a host
// outside the download allowlist".
RedirectPolicy redirect_within(std::size_t limit, std::function<bool(const Url&)> host_test);

// `target` is https on exactly the host and port `setting` names. A loopback or
// private address passes only where the setting itself is one (the world build).
bool is_on_host_of(const Url& target, const Url& setting);

}  // namespace tessaran::http
