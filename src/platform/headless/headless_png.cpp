// PNG decoding on the headless desktop: enough of the format for the program's own
// pictures (8-bit RGB or RGBA, not interlaced), so a test sees the pixels a window gets.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

#include "platform/headless/headless_platform.h"
#include "platform/kept_picture.h"

namespace tessaran::platform::headless {

namespace {

// Turns PNG bytes into top-down RGBA rows for the headless backend. The platform call first passes
// the operation gate, then hands the bytes and the decoder to the shared picture-keeping helper.
// The decoder walks the chunks, gathers the compressed data, inflates it in one go, undoes the row
// filters and widens RGB to RGBA. It keeps no state of its own, and bad input comes back as a
// failed Result.
constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Larger pictures are refused before anything is allocated for them.
constexpr std::uint32_t kMaxSide = 8192;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Picks whichever of left, above and upper-left lies nearest a + b - c. Ties must go to a, then b,
// or the pixels differ from what the encoder predicted. With a=10, b=20, c=15 the estimate is 15,
// so c wins.
int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

Result<Image> decode(std::span<const std::uint8_t> png) {
  if (png.size() < kSignature.size() || !std::equal(kSignature.begin(), kSignature.end(), png.begin())) {
    return fail("image: not a PNG file");
  }
  std::size_t at = kSignature.size();
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
  Bytes compressed;
  bool ended = false;
  while (!ended) {
    // Twelve bytes are the least a chunk takes: length, type and checksum, four each. `at` never
    // passes the end, so the subtraction cannot wrap.
    if (png.size() - at < 12) return fail("image: truncated PNG file");
    const std::uint32_t length = be32(&png[at]);
    if (length > png.size() - at - 12) return fail("image: truncated PNG chunk");
    const std::uint8_t* type = &png[at + 4];
    const std::uint8_t* data = type + 4;
    // The checksum covers the type and the data but not the length field, hence the extra 4.
    const auto crc = static_cast<std::uint32_t>(crc32(0, type, length + 4));
    if (crc != be32(data + length)) return fail("image: damaged PNG chunk");
    const std::string_view name(reinterpret_cast<const char*>(type), 4);
    if (name == "IHDR") {
      if (length != 13) return fail("image: bad PNG header");
      width = be32(data);
      height = be32(data + 4);
      const std::uint8_t depth = data[8], colour = data[9], interlace = data[12];
      if (depth != 8 || (colour != 2 && colour != 6) || interlace != 0) {
        return fail("image: only 8-bit RGB or RGBA PNGs without interlacing are read");
      }
      channels = colour == 6 ? 4 : 3;
      if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return fail("image: bad PNG size");
    } else if (name == "IDAT") {
      // One zlib stream may be split over several IDAT chunks, so they are joined before
      // inflating.
      compressed.insert(compressed.end(), data, data + length);
    } else if (name == "IEND") {
      ended = true;
    }
    // Chunks of other types are skipped here, after their checksum was verified.
    at += 12 + static_cast<std::size_t>(length);
  }
  // `channels` stays 0 until a header has been accepted, so it also tells whether there was one.
  if (channels == 0) return fail("image: PNG header missing");

  const std::size_t stride = static_cast<std::size_t>(width) * channels;
  // Each row carries one leading filter byte: a 2x2 RGB picture has a stride of 6 and inflates to
  // 14 bytes.
  Bytes raw((stride + 1) * height);
  uLongf raw_size = static_cast<uLongf>(raw.size());
  // Output too large for the buffer makes uncompress fail; the size comparison catches output that
  // is too short.
  if (uncompress(raw.data(), &raw_size, compressed.data(), static_cast<uLong>(compressed.size())) != Z_OK ||
      raw_size != raw.size()) {
    return fail("image: damaged PNG pixel data");
  }
  Bytes pixels(stride * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    const std::uint8_t* in = &raw[y * (stride + 1) + 1];
    std::uint8_t* out = &pixels[y * stride];
    const std::uint8_t* above = y > 0 ? out - stride : nullptr;
    for (std::size_t i = 0; i < stride; ++i) {
      // Neighbours are read from finished output, not filtered input; those outside the picture
      // count as 0.
      const int a = i >= static_cast<std::size_t>(channels) ? out[i - channels] : 0;
      const int b = above ? above[i] : 0;
      const int c = above && i >= static_cast<std::size_t>(channels) ? above[i - channels] : 0;
      int predicted = 0;
      switch (filter) {
        case 0:
          break;
        case 1:
          predicted = a;
          break;
        case 2:
          predicted = b;
          break;
        case 3:
          predicted = (a + b) / 2;
          break;
        case 4:
          predicted = paeth(a, b, c);
          break;
        default:
          return fail("image: bad PNG filter");
      }
      // The sum wraps modulo 256, as the filters require: 250 + 10 gives 4.
      out[i] = static_cast<std::uint8_t>(in[i] + predicted);
    }
  }
  Image image{.rgba = {}, .width = width, .height = height};
  if (channels == 4) {
    image.rgba = std::move(pixels);
    return image;
  }
  image.rgba.reserve(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 3) {
    image.rgba.insert(image.rgba.end(), {pixels[i], pixels[i + 1], pixels[i + 2], 255});
  }
  return image;
}

}  // namespace

Result<Image> HeadlessPlatform::do_decode_png(std::span<const std::uint8_t> png) {
  {
    // The lock covers only the gate and is released before decoding.
    std::lock_guard lock(mutex_);
    if (auto ok = gate_locked(Op::WindowDecodePng); !ok) return propagate(ok);
  }
  // Counted and failed per call, as a desktop's decoder is; the pixels are decoded once.
  return decode_png_kept(png, decode);
}

}  // namespace tessaran::platform::headless
