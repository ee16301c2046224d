// Download file names from a URL (its query, its last segment) and a page's
// suggestion. A name is always one non-empty file-name component.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "downloads/file_names.h"

namespace {

void check_component(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos || name.size() > tessaran::downloads::kMaxFileNameBytes) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace d = tessaran::downloads;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\n');
  const auto url_text = input.substr(0, split);
  const auto suggestion = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);
  check_component(d::one_component_name(input));
  (void)d::usable_file_extension(suggestion);
  (void)d::clean_download_file_name(suggestion);
  auto url = tessaran::Url::parse(url_text);
  if (!url) return 0;
  (void)d::file_name_from_url_query(*url);
  check_component(d::download_file_name(*url, suggestion));
  return 0;
}
