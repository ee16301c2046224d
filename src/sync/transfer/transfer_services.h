#pragma once

// Small services the transfers share with the shell: the video CDN host test,
// the redirect rule of native downloads, the shell's user agent and the mark
// that a file came from the internet.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/file_system.h"
#include "base/http/client.h"
#include "base/result.h"
#include "base/url/url.h"

namespace tessaran::sync {

// The video CDN host (a build setting).
std::string video_cdn_host();
// Replaces the host for the rest of the test program; nullopt restores the setting.
void set_video_cdn_host_for_test(std::optional<std::string> host);

// https, exactly the video CDN host, and no explicit port.
bool is_video_cdn_url(const Url& url);

// Follows a redirect while no more than `limit` URLs were visited and the target
// passes `host_test`; else refuses with "too many redirects" or "redirect to a
// host outside the download allowlist".
http::RedirectPolicy check_redirect_target(std::size_t limit, std::function<bool(const Url&)> host_test);

// The shell's user agent as `agent` gives it, else "TessaranDesktop/<version>[ TessaranDesktopShell]".
std::string shell_user_agent(const std::function<std::string(bool shell_mark)>& agent, bool shell_mark);

// Marks a downloaded file with where it came from (the xattr "user.xdg.origin.url"
// holding `origin` and "/"). A file system without user xattrs is not an error.
Result<void> write_origin_mark(const fs::File& file, std::string_view origin);

}  // namespace tessaran::sync
