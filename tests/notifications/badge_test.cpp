// The job badge drawn on RGBA images, pixel by pixel.

#include <vector>

#include <gtest/gtest.h>

#include "notifications/badge.h"

namespace tessaran::notifications {
namespace {

// Draws the job badge into a zeroed RGBA buffer and turns the pixels into letters that tests can
// compare. One test compares a complete 16 by 16 picture. Another measures the box around the
// white label at several sizes and probes single pixels on and just beyond the disc's edges. The
// last calls the drawing function directly with buffers or sizes it must leave untouched.
struct Picture {
  std::uint32_t width;
  std::uint32_t height;
  std::vector<std::uint8_t> rgba;
  Picture(std::uint32_t w, std::uint32_t h) : width(w), height(h), rgba(std::size_t{w} * h * 4, 0) {}
  void draw(std::uint32_t count) { draw_badge_dot(rgba.data(), rgba.size(), width, height, count); }
  // 'R' disc red, 'W' white, '.' untouched, '?' anything else.
  char at(std::uint32_t x, std::uint32_t y) const {
    // Four bytes per pixel, row after row: in a 16-wide picture, pixel (10, 3) starts at byte (3 *
    // 16 + 10) * 4 = 232. Coordinates are not checked, so callers must stay inside the picture.
    const auto* p = &rgba[(std::size_t{y} * width + x) * 4];
    if (p[0] == 225 && p[1] == 29 && p[2] == 72 && p[3] == 255) return 'R';
    if (p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255) return 'W';
    if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0) return '.';
    // A blended or half-transparent edge pixel would land here, so an exact row comparison also
    // proves that the disc has hard edges.
    return '?';
  }
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (std::uint32_t y = 0; y < height; ++y) {
      std::string row;
      for (std::uint32_t x = 0; x < width; ++x) row += at(x, y);
      out.push_back(row);
    }
    return out;
  }
  // The box around the white pixels: left, top, right, bottom.
  std::array<std::int64_t, 4> white_box() const {
    // The box starts inside out, so the first white pixel sets all four sides. With no white pixel
    // it stays {width, height, -1, -1}, which is why the sides are signed.
    std::array<std::int64_t, 4> box{width, height, -1, -1};
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        if (at(x, y) != 'W') continue;
        box = {std::min<std::int64_t>(box[0], x), std::min<std::int64_t>(box[1], y), std::max<std::int64_t>(box[2], x),
               std::max<std::int64_t>(box[3], y)};
      }
    }
    return box;
  }
};

TEST(JobBadge, SixteenPixelOverlayWithThree) {
  Picture picture(16, 16);
  picture.draw(3);
  // The disc has radius 5 around (10, 5): column 10 is red from row 0 to row 10, and row 5 reaches
  // from column 5 to the right edge at 15. The digit fills columns 9 to 11 and rows 3 to 7.
  const std::vector<std::string> expected{
      "..........R.....", ".......RRRRRRR..", "......RRRRRRRRR.", "......RRRWWWRRR.",
      "......RRRRRWRRR.", ".....RRRRRWWRRRR", "......RRRRRWRRR.", "......RRRWWWRRR.",
      "......RRRRRRRRR.", ".......RRRRRRR..", "..........R.....", "................",
      "................", "................", "................", "................",
  };
  EXPECT_EQ(picture.rows(), expected);
}

TEST(JobBadge, LabelsAndScalesBySize) {
  EXPECT_EQ(badge_label(1), "1");
  EXPECT_EQ(badge_label(9), "9");
  EXPECT_EQ(badge_label(10), "9+");
  EXPECT_EQ(badge_label(99), "9+");

  Picture nine_plus(16, 16);
  nine_plus.draw(12);
  // Two glyphs of three columns with one column between them make seven, x 7 to 13, centred on the
  // disc's middle column 10.
  EXPECT_EQ(nine_plus.white_box(), (std::array<std::int64_t, 4>{7, 3, 13, 7}));
  for (std::uint32_t y = 3; y <= 7; ++y) EXPECT_EQ(nine_plus.at(10, y), 'R') << y;  // the gap between glyphs

  struct Case {
    std::uint32_t width, height, count;
    std::int64_t r, cx;
    std::array<std::int64_t, 4> white;
  };
  // In each case cx is width - 1 - r, for example 32 - 1 - 10 = 21. The 32-pixel label is 6 by 10,
  // twice the 3 by 5 glyph, while 24 and 12 pixels keep the single size. The 48 by 32 case has the
  // same radius as 32 by 32, so the extra width only moves the disc right.
  for (const auto& c : {Case{32, 32, 3, 10, 21, {18, 5, 23, 14}}, Case{24, 24, 5, 7, 16, {15, 5, 17, 9}},
                        Case{48, 32, 3, 10, 37, {34, 5, 39, 14}}, Case{12, 12, 8, 4, 7, {6, 2, 8, 6}}}) {
    Picture picture(c.width, c.height);
    picture.draw(c.count);
    const auto label = std::to_string(c.width) + "x" + std::to_string(c.height);
    EXPECT_EQ(picture.white_box(), c.white) << label;
    // The disc touches the top and the right edge and no further.
    EXPECT_EQ(picture.at(static_cast<std::uint32_t>(c.cx), 0), 'R') << label;
    EXPECT_EQ(picture.at(c.width - 1, static_cast<std::uint32_t>(c.r)), 'R') << label;
    // One pixel left of the disc on its middle row, then one pixel below it on its middle column.
    // For 32 by 32 these are (10, 10) and (21, 21).
    EXPECT_EQ(picture.at(static_cast<std::uint32_t>(c.cx - c.r - 1), static_cast<std::uint32_t>(c.r)), '.') << label;
    EXPECT_EQ(picture.at(static_cast<std::uint32_t>(c.cx), static_cast<std::uint32_t>(2 * c.r + 1)), '.') << label;
  }
}

TEST(JobBadge, NothingIsDrawnOnAnEmptyImageOrAShortBuffer) {
  // One byte less than the 1024 a 16 by 16 image needs, so drawing must be refused as a whole, not
  // cut off at the end.
  std::vector<std::uint8_t> short_buffer(16 * 16 * 4 - 1, 0);
  draw_badge_dot(short_buffer.data(), short_buffer.size(), 16, 16, 3);
  EXPECT_EQ(short_buffer, std::vector<std::uint8_t>(16 * 16 * 4 - 1, 0));
  std::vector<std::uint8_t> some(64, 0);
  // A zero side needs zero bytes, so the buffer length alone cannot rule these calls out.
  draw_badge_dot(some.data(), some.size(), 0, 4, 3);
  draw_badge_dot(some.data(), some.size(), 4, 0, 3);
  EXPECT_EQ(some, std::vector<std::uint8_t>(64, 0));
}

}  // namespace
}  // namespace tessaran::notifications
