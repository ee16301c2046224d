#pragma once

// The address of the crash-reporting project: "https://<public key>@<host>[:port]/<project>".
//
//   auto dsn = crash::parse_dsn("https://0123456789abcdef0123456789abcdef@sentry.example/43");
//   if (!dsn) return fail(dsn.error());       // "invalid value for DSN"
//   dsn->envelope_url();                      // "https://sentry.example/api/43/envelope/"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessaran::crash {

inline constexpr std::string_view kInvalidDsnText = "invalid value for DSN";

struct Dsn {
  std::string scheme;      // "https" or "http"
  std::string public_key;  // 32 lower-case hexadecimal digits
  std::string host;        // lower-case
  std::optional<std::uint16_t> port;
  std::string path_prefix;  // the path before the project, "" or "/prefix"
  std::string project_id;   // decimal digits

  // The DSN as it was configured (no secret part: it is refused).
  std::string to_string() const;
  // Where envelopes are posted.
  std::string envelope_url() const;
  // The X-Sentry-Auth value for `client_name` ("tessaran-desktop/1.5.0").
  std::string auth_header(std::string_view client_name) const;
};

// Fails with "invalid value for DSN" for anything else than an http(s) URL with a
// 32-hex-digit public key, a host and a numeric project as its last path segment.
[[nodiscard]] Result<Dsn> parse_dsn(std::string_view text);

}  // namespace tessaran::crash
