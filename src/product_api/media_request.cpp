/*
 * Builds the HTTPS-only client for media requests on first use, under a once flag so that
 * concurrent callers wait for a single build, and gives each caller a copy.
 */
#include "product_api/media_request.h"

#include <chrono>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace tessaran::product_api {

Result<http::Client> media_request_client() {
  static std::once_flag once;
  static std::optional<http::HttpResult<http::Client>> built;
  std::call_once(once, [] {
    http::ClientConfig config;
    config.connect_timeout = std::chrono::seconds(5);
    config.total_timeout = std::chrono::seconds(150);
    config.redirect = http::RedirectPolicy::none();
    config.https_only = true;
    // A failed build is kept as well, so later calls return the same error without another try.
    built = http::Client::build(std::move(config));
  });
  if (!*built) return fail(fmt::format("could not build the media request client: {}", (*built).error().text()));
  return **built;
}

}  // namespace tessaran::product_api
