#pragma once

// The program's own secrets, masked by value: every text that is logged or reported
// (redact_credentials, and so redact_for_log and the log sinks) has each registered
// value replaced by "[redacted]" wherever it stands, also as its Base64 (standard and
// URL-safe, padded or not, and the part that shows inside a longer encoded text), its
// percent-encoding and its JSON escapes. A value is registered the moment it is read or
// made.
//
//   log::register_secret(cookie.value);
//   log::register_url_signatures(presign.upload_url);

#include <cstddef>
#include <string_view>

namespace tessaran::log {

// Shorter values are not kept (they would mask ordinary words); the 256 latest are.
inline constexpr std::size_t kMinSecretBytes = 8;
void register_secret(std::string_view value);
// The values of a signed URL's query parameters that sign or grant it
// ("X-Amz-Signature", "sig", "token", "X-Goog-Credential", …), as written and decoded.
void register_url_signatures(std::string_view url);
// Tests only: forgets every registered value.
void forget_registered_secrets_for_test();

}  // namespace tessaran::log
