// The video tool's encoder/filter listings and packet listings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "video/media_probe.h"
#include "video/tool.h"

// Gives the same bytes to both listing parsers, one after the other, and ignores what they return,
// so only a crash is a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);
  (void)tessaran::video::parse_ffmpeg_listing(output);
  (void)tessaran::video::parse_packet_listing(output);
  return 0;
}
