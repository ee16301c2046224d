/*
 * Gives the transfers their video host test, redirect policy, user agent and origin mark. The host
 * is a build setting that a test can override; the override is the only mutable state, and a mutex
 * guards it.
 */
#include "sync/transfer/transfer_services.h"

#include <sys/xattr.h>

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/http/redirect_hosts.h"
#include "base/log/log.h"
#include "base/system_call.h"

#ifndef TESSARAN_VIDEO_CDN_HOST
#define TESSARAN_VIDEO_CDN_HOST "video.tessaran.com"
#endif
#ifndef TESSARAN_APP_VERSION
#define TESSARAN_APP_VERSION "0.0.0"
#endif

namespace tessaran::sync {
namespace {

constexpr std::string_view kTarget = "tessaran_desktop_lib::sync::downloader";

std::mutex host_mutex;
std::optional<std::string> host_for_test;  // guarded by host_mutex

}  // namespace

// Returns a copy made under the lock, so the caller's text stays valid when the override changes.
std::string video_cdn_host() {
  std::lock_guard<std::mutex> lock(host_mutex);
  return host_for_test ? *host_for_test : std::string(TESSARAN_VIDEO_CDN_HOST);
}

void set_video_cdn_host_for_test(std::optional<std::string> host) {
  std::lock_guard<std::mutex> lock(host_mutex);
  host_for_test = std::move(host);
}

bool is_video_cdn_url(const Url& url) {
  if (url.scheme() != "https" || !url.host() || url.port()) return false;
  return *url.host() == video_cdn_host();
}

http::RedirectPolicy check_redirect_target(std::size_t limit, std::function<bool(const Url&)> host_test) {
  return http::redirect_within(limit, std::move(host_test));
}

std::string shell_user_agent(const std::function<std::string(bool shell_mark)>& agent, bool shell_mark) {
  // An empty function selects the fallback built from the application version; a function that is
  // set decides the whole text, including the mark.
  if (agent) return agent(shell_mark);
  std::string bare = fmt::format("TessaranDesktop/{}", TESSARAN_APP_VERSION);
  if (shell_mark) bare += " TessaranDesktopShell";
  return bare;
}

Result<void> write_origin_mark(const tessaran::fs::File& opened, std::string_view origin) {
  const std::filesystem::path& file = opened.path();
  const std::string value = std::string(origin) + "/";
  // Written through the open descriptor, so the mark lands on this very file even if its path has
  // been renamed meanwhile. Flags of 0 create the attribute or replace an existing one.
  const auto marked =
      sys::checked(::fsetxattr(opened.descriptor(), "user.xdg.origin.url", value.data(), value.size(), 0));
  if (marked) return {};
  if (marked.error() == std::errc::not_supported) {
    log::debug(kTarget, "sync: {} cannot carry an origin mark (no user extended attributes)", file.string());
    return {};
  }
  return fail(fmt::format("could not write the origin mark on {}: {}", file.string(), marked.error().message()));
}

}  // namespace tessaran::sync
