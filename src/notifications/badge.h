#pragma once

// The job badge: a red disc in an icon's top-right corner with the count in white.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessaran::notifications {

// "1" to "9", else "9+".
std::string badge_label(std::uint32_t count);

// Draws the badge in place on an RGBA image (row by row, 4 bytes a pixel). Pixels are
// replaced, never blended; nothing is drawn for an empty image or a buffer too short for it.
void draw_badge_dot(std::uint8_t* rgba, std::size_t length, std::uint32_t width, std::uint32_t height,
                    std::uint32_t count);

}  // namespace tessaran::notifications
