// The URL parser. Properties: the result is UTF-8, and parsing the serialised URL
// again gives the same URL (also when joined against a base).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url/url.h"
#include "base/utf8.h"

namespace {

void check_round_trip(const tessaran::Url& url) {
  if (!tessaran::utf8::is_valid(url.href())) std::abort();
  auto again = tessaran::Url::parse(url.href());
  if (!again || again->href() != url.href()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto url = tessaran::Url::parse(input)) check_round_trip(*url);
  static const auto base = tessaran::Url::parse("https://user:pw@app.example:8443/a/b/c?q=1#f");
  if (auto joined = tessaran::Url::parse(input, &*base)) check_round_trip(*joined);
  return 0;
}
