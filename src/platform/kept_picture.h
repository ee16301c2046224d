#pragma once

// The last PNG file a backend decoded, kept with its pixels for the rest of the process:
// every window is built with the program's one icon, and decoding it again for each window
// held the main loop for a frame or more.
//
//   return decode_png_kept(png, [](auto bytes) { return decode(bytes); });

#include <cstdint>
#include <functional>
#include <span>

#include "base/result.h"
#include "platform/platform.h"

namespace tessaran::platform {

using PngDecoder = std::function<Result<Image>(std::span<const std::uint8_t>)>;

// Any thread. A copy of the kept pixels when `png` holds the same bytes as the file decoded
// last; otherwise `decode(png)`, kept when it succeeded (a failure is not kept: the next
// call decodes again).
Result<Image> decode_png_kept(std::span<const std::uint8_t> png, const PngDecoder& decode);

}  // namespace tessaran::platform
