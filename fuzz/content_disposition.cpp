// Content-Disposition headers of download answers. A name found is neither "." nor ".."
// and holds no "/" or NUL; the downloader's guard then makes it one file-name component.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "downloads/file_names.h"
#include "downloads/transfer.h"

namespace {

bool names_a_file(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace d = tessaran::downloads;
  std::string value(reinterpret_cast<const char*>(data), size);
  (void)d::content_disposition_filename_value(value);
  const tessaran::http::Headers headers{{"Content-Disposition", value}};
  auto name = d::content_disposition_file_name(headers);
  if (!name) return 0;
  if (!names_a_file(*name)) std::abort();
  const auto component = d::one_component_name(*name);
  if (!names_a_file(component) || component.size() > d::kMaxFileNameBytes) std::abort();
  return 0;
}
