#pragma once

// Identifiers of opened files and open requests, and the text forms a page may send.

#include <string>
#include <string_view>

namespace tessaran::local_media {

// A fresh random version-4 UUID: 36 lower-case hexadecimal characters and hyphens.
std::string new_uuid_v4();

// Whether `text` is a UUID in one of the standard forms: 32 hexadecimal digits, the
// hyphenated 8-4-4-4-12 form, that form in braces, or "urn:uuid:" and that form; either
// letter case. Only validates: lookups use the text as given.
bool is_uuid_text(std::string_view text);

// Standard base64 with padding, no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace tessaran::local_media
