/*
 * Paints a job count straight into RGBA pixels: a disc in the top-right corner, then one or two
 * small glyphs centred on it. draw_badge_dot checks the buffer, sizes the disc from the shorter
 * side and gets its text from badge_label. Disc and glyphs both go through Image::put, which clips
 * each pixel, so the loops may run past the edges. The disc has to come first, because later
 * pixels replace earlier ones.
 */
#include "notifications/badge.h"

#include <algorithm>
#include <array>

namespace tessaran::notifications {
namespace {

constexpr std::array<std::uint8_t, 4> kDiscColour{225, 29, 72, 255};
constexpr std::array<std::uint8_t, 4> kDigitColour{255, 255, 255, 255};

// 3 x 5 cells a glyph, rows from the top, the leftmost cell in the highest of three bits.
constexpr std::array<std::array<std::uint8_t, 5>, 11> kGlyphs{{
    {0b111, 0b101, 0b101, 0b101, 0b111},  // 0
    {0b010, 0b110, 0b010, 0b010, 0b111},  // 1
    {0b111, 0b001, 0b111, 0b100, 0b111},  // 2
    {0b111, 0b001, 0b011, 0b001, 0b111},  // 3
    {0b101, 0b101, 0b111, 0b001, 0b001},  // 4
    {0b111, 0b100, 0b111, 0b001, 0b111},  // 5
    {0b111, 0b100, 0b111, 0b101, 0b111},  // 6
    {0b111, 0b001, 0b001, 0b010, 0b010},  // 7
    {0b111, 0b101, 0b111, 0b101, 0b111},  // 8
    {0b111, 0b101, 0b111, 0b001, 0b111},  // 9
    {0b000, 0b010, 0b111, 0b010, 0b000},  // +
}};

struct Image {
  std::uint8_t* rgba;
  std::size_t length;
  std::int64_t width;
  std::int64_t height;

  void put(std::int64_t x, std::int64_t y, const std::array<std::uint8_t, 4>& colour) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    const auto offset = static_cast<std::size_t>((y * width + x) * 4);
    if (offset + 4 > length) return;
    std::copy(colour.begin(), colour.end(), rgba + offset);
  }
};

}  // namespace

// A count of 0 gives "0" and is drawn like any other digit.
std::string badge_label(std::uint32_t count) { return count < 10 ? std::to_string(count) : "9+"; }

void draw_badge_dot(std::uint8_t* rgba, std::size_t length, std::uint32_t width, std::uint32_t height,
                    std::uint32_t count) {
  if (rgba == nullptr || width == 0 || height == 0) return;
  // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and pass the check. A
  // buffer longer than needed is accepted.
  if (static_cast<std::uint64_t>(width) * height * 4 > length) return;
  const Image image{rgba, length, width, height};
  const std::int64_t m = std::min(width, height);
  // For a 32 x 32 icon the diameter is 20, r is 10 and the centre is (21, 10), so the disc touches
  // the top and right edges. Below 8 pixels the minimum exceeds the image and put cuts it.
  const std::int64_t diameter = std::max<std::int64_t>((5 * m) / 8, 8);
  const std::int64_t r = diameter / 2;
  const std::int64_t cx = image.width - 1 - r;
  const std::int64_t cy = r;
  for (std::int64_t y = 0; y < image.height; ++y) {
    for (std::int64_t x = 0; x < image.width; ++x) {
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) image.put(x, y, kDiscColour);
    }
  }
  const std::string label = badge_label(count);
  const std::int64_t s = width >= 32 ? 2 : 1;
  const auto n = static_cast<std::int64_t>(label.size());
  // Each glyph is 3 cells wide with a gap of one cell. "9+" at s = 2 is 14 wide, so on that
  // 32-pixel icon it starts at x 14, y 5, and the plus at x 22.
  const std::int64_t label_width = 3 * s * n + s * (n - 1);
  const std::int64_t x0 = cx - label_width / 2;
  const std::int64_t y0 = cy - (5 * s) / 2;
  for (std::int64_t i = 0; i < n; ++i) {
    const char c = label[static_cast<std::size_t>(i)];
    const auto& glyph = kGlyphs[c == '+' ? 10 : static_cast<std::size_t>(c - '0')];
    for (std::int64_t row = 0; row < 5; ++row) {
      for (std::int64_t column = 0; column < 3; ++column) {
        // Column 0 reads bit 2: the row 0b110 gives on, on, off.
        if ((glyph[static_cast<std::size_t>(row)] >> (2 - column) & 1) == 0) continue;
        for (std::int64_t dy = 0; dy < s; ++dy) {
          for (std::int64_t dx = 0; dx < s; ++dx) {
            image.put(x0 + 4 * s * i + column * s + dx, y0 + row * s + dy, kDigitColour);
          }
        }
      }
    }
  }
}

}  // namespace tessaran::notifications
