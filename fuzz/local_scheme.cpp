// Requests of the local-file scheme from pages. The input is lines: the webview label,
// the method, the URL, then "Name: value" header fields. No state is registered, so
// every route ends before touching a file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "local_media/local_scheme.h"

namespace {

std::string_view next_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  const auto line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace m = tessaran::local_media;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  m::LocalRequest request;
  request.label = next_line(rest);
  request.method = next_line(rest);
  request.uri = next_line(rest);
  while (!rest.empty()) {
    const auto field = next_line(rest);
    const auto colon = field.find(':');
    request.headers.emplace_back(field.substr(0, colon),
                                 colon == std::string_view::npos ? "" : field.substr(colon + 1));
  }
  (void)m::serve_local_protocol(m::LocalStates{}, request);
  return 0;
}
