// The host parser of the URL standard, for the subset we support.
//
// Domains are lower-cased ASCII; IPv4 addresses accept the standard's odd
// forms (hex, octal, fewer than four parts) and come back dotted-decimal;
// IPv6 addresses come back compressed in brackets. A host that needs IDNA
// processing (non-ASCII text, or a label starting with "xn--") goes through
// UTS #46 as the standard's domain to ASCII; one that does not pass it fails
// with kUrlInvalidIdn.
#pragma once

#include <string_view>

#include "base/result.h"

namespace tessaran {

inline constexpr std::string_view kUrlInvalidIdn = "invalid international domain name";

// Parses `input` (still percent-encoded, without a port) into its serialized
// form. `is_opaque` is set for the hosts of non-special schemes, which are
// kept as written apart from percent-encoding.
[[nodiscard]] Result<std::string> parse_url_host(std::string_view input, bool is_opaque);

}  // namespace tessaran
