/*
 * Makes random identifiers with libuuid and base64 text with OpenSSL.
 */
#include "local_media/identifiers.h"

#include <openssl/evp.h>
#include <uuid/uuid.h>

namespace tessaran::local_media {
std::string new_uuid_v4() {
  uuid_t bytes;
  uuid_generate_random(bytes);
  // Holds 36 characters and the terminating null.
  char text[37];
  uuid_unparse_lower(bytes, text);
  return std::string(text);
}

std::string base64_encode(std::string_view bytes) {
  // Each started group of three bytes gives four characters, plus the null OpenSSL appends: 4
  // bytes need 8 + 1, and the resize drops the null.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return out;
}

}  // namespace tessaran::local_media
