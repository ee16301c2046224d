/*
 * Draws sixteen random bytes on the first call, shapes them as a version-4 UUID and returns that
 * same text ever after; the static's initialiser runs once even when several threads call first
 * together.
 */
#include "tabs/bridge_token.h"

#include <array>
#include <cstdint>
#include <cstdlib>

#include <sodium.h>

#include "base/threads.h"

namespace tessaran::tabs {

const std::string& bridge_token() {
  static const std::string token = [] {
    if (sodium_init() < 0) {
      // Shell messages cannot be trusted without it: a programming or system fault.
      threads::report_panic("the cryptographic random source could not be started for the bridge token");
      std::abort();
    }
    std::array<std::uint8_t, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    // Byte 6 gets the high nibble 4 and byte 8 the top bits 10, so 0xff becomes 0x4f and 0xbf.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (auto byte : bytes) {
      text.push_back(kHex[byte >> 4]);
      text.push_back(kHex[byte & 0x0f]);
    }
    return text;
  }();
  return token;
}

}  // namespace tessaran::tabs
