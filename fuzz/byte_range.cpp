// "Range" header values against a file size. A range found lies inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "local_media/local_scheme.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t file_size = 1000;
  if (size >= 8) {
    std::memcpy(&file_size, data, 8);
    data += 8;
    size -= 8;
  }
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  for (const std::uint64_t length : {file_size, std::uint64_t{1}, std::uint64_t{1000}, UINT64_MAX}) {
    const auto range = tessaran::local_media::parse_byte_range(header, length);
    if (range && (range->start > range->end || range->end >= length)) std::abort();
  }
  return 0;
}
