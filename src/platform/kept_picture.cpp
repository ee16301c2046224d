#include "platform/kept_picture.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace tessaran::platform {

namespace {

struct Kept {
  std::vector<std::uint8_t> png;
  std::shared_ptr<const Image> image;
};

std::mutex& kept_mutex() {
  static std::mutex mutex;
  return mutex;
}
Kept& kept() {
  static Kept picture;
  return picture;
}

}  // namespace

Result<Image> decode_png_kept(std::span<const std::uint8_t> png, const PngDecoder& decode) {
  {
    std::lock_guard lock(kept_mutex());
    const Kept& last = kept();
    if (last.image && std::equal(png.begin(), png.end(), last.png.begin(), last.png.end())) return *last.image;
  }
  // Decoded outside the lock: two threads may decode one file at once, and either result is kept.
  auto decoded = decode(png);
  if (!decoded) return decoded;
  auto image = std::make_shared<const Image>(*decoded);
  std::lock_guard lock(kept_mutex());
  kept() = Kept{std::vector<std::uint8_t>(png.begin(), png.end()), std::move(image)};
  return decoded;
}

}  // namespace tessaran::platform
