#pragma once

// The program's own secrets, masked by value: every text that is logged or reported
// (redact_credentials, and so redact_for_log and the log sinks) has each registered
// value replaced by "[redacted]" wherever it stands, also as its Base64 (standard and
// URL-safe, padded or not, and the part that shows inside a longer encoded text, also
// broken into lines), its hex in either case, and inside the escapes a server's or a
// page's text uses: percent-encoding, JSON's "\/" and "\u002F", HTML's "&#x2F;",
// "&#47;" and "&sol;". A value is registered the moment it is read or made.
//
//   log::register_secret(cookie.value);                    // for the whole run
//   log::register_url_signatures(presign.upload_url);      // among the passing ones
//
// The two kinds are kept apart, so that no number of passing values (a listing's
// signed URLs, values an outside peer sent) ever pushes a lasting one out.

#include <cstddef>
#include <string_view>

namespace tessaran::log {

// Shorter values are not kept (they would mask ordinary words).
inline constexpr std::size_t kMinSecretBytes = 8;
// The passing values kept at once; the oldest goes first.
inline constexpr std::size_t kMaxPassingSecrets = 1024;

// The program's own lasting secrets (session cookies, the vault key, the crash
// reporter's key, the sign-in's code and state): kept for the whole run.
void register_secret(std::string_view value);
// A value that signs or grants one request, or one an outside peer sent: kept among
// the kMaxPassingSecrets latest.
void register_passing_secret(std::string_view value);
// The values of a signed URL's query parameters that sign or grant it
// ("X-Amz-Signature", "sig", "token", "X-Goog-Credential", …), as written and decoded,
// as passing values.
void register_url_signatures(std::string_view url);
// Tests only: forgets every registered value.
void forget_registered_secrets_for_test();

}  // namespace tessaran::log
