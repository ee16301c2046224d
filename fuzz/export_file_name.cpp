// The names of exported videos: from the source URL's query or last segment and from
// the source's Content-Disposition. The first line is the URL, the rest the header.
// A cleaned name is empty or one file-name component.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "video/export_naming.h"
#include "video/export_placement.h"

namespace {

void check_component(const std::string& name) {
  if (name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
      name.size() > 255) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace v = tessaran::video;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\n');
  const auto header = split == std::string_view::npos ? std::string() : std::string(input.substr(split + 1));
  check_component(v::sanitize_file_name(input));
  (void)v::content_disposition_file_name(header);
  if (auto stem = v::disposition_file_stem(header)) check_component(*stem);
  auto url = tessaran::Url::parse(input.substr(0, split));
  if (!url) return 0;
  if (auto name = v::file_name_from_url(*url)) check_component(*name);
  (void)v::source_file_extension(*url);
  return 0;
}
