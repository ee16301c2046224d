/*
 * Turns a hop limit and a caller's host test into a redirect policy: each hop is counted, then its
 * URL is parsed and tested.
 */
#include "base/http/redirect_hosts.h"

#include <utility>

namespace tessaran::http {

RedirectPolicy redirect_within(std::size_t limit, std::function<bool(const Url&)> host_test) {
  return RedirectPolicy::custom(
      [limit, host_test = std::move(host_test)](const RedirectAttempt& attempt) -> RedirectDecision {
        // With limit 5, five previous URLs still pass and a sixth refuses.
        if (attempt.previous.size() > limit) return RedirectDecision::refuse("too many redirects");
        auto target = Url::parse(attempt.next_url);
        // An unparsable URL or an empty host_test refuses too; calling an empty std::function
        // would throw.
        if (!target || !host_test || !host_test(*target)) {
          return RedirectDecision::refuse("redirect to a host outside the download allowlist");
        }
        return RedirectDecision::follow();
      });
}

bool is_on_host_of(const Url& target, const Url& setting) {
  return target.scheme() == "https" && setting.scheme() == "https" && target.host() && setting.host() &&
         *target.host() == *setting.host() && target.port() == setting.port() && target.username().empty() &&
         target.password().empty();
}

}  // namespace tessaran::http
