// The video tool's "-progress" lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "video/runner.h"

// Walks the input line by line and aborts when a progress fraction falls outside 0 to 1, trying
// each line with an absent, a zero and a nonzero duration.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);
  while (!output.empty()) {
    auto end = output.find('\n');
    auto line = output.substr(0, end);
    for (auto duration :
         {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}, std::optional<std::uint64_t>{10'000'000}}) {
      auto fraction = tessaran::video::progress_line_fraction(line, duration);
      // Written as a negated range so that NaN, which fails both comparisons, aborts too.
      if (fraction && !(*fraction >= 0.0f && *fraction <= 1.0f)) std::abort();
    }
    // Without this stop, npos + 1 would wrap to 0, remove nothing and loop forever on a last line
    // without a newline.
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return 0;
}
