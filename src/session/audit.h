#pragma once

// Audit events of the shell's own windows: one NDJSON line, checked for size and
// shape, posted to the product's collector with the auth token cookie when the jar
// holds a session.

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url/url.h"
#include "framework/dispatch.h"
#include "session/cookies.h"

namespace tessaran::session {

inline constexpr std::size_t kMaxAuditLineBytes = 16'384;

// The API base's origin with the path "/aud/collect", fixed at first use.
const std::string& audit_collector_url();
bool is_auth_token_cookie(const Url& url, const SessionCookie& cookie);
// The body of `collect_audit_event`; blocks for the jar read and the request.
Result<void> collect_audit_event(std::string_view line);
void collect_audit_event_command(framework::Invoke& call);

// Tests only: forget the collector URL worked out so far.
void reset_audit_collector_url_for_test();

}  // namespace tessaran::session
