#pragma once

// Identifiers of opened files and open requests, and the text forms a page may send.

#include <string>
#include <string_view>

namespace tessaran::local_media {

// A fresh random version-4 UUID: 36 lower-case hexadecimal characters and hyphens.
std::string new_uuid_v4();

// Standard base64 with padding, no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace tessaran::local_media
