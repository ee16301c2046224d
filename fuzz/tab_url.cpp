// URLs a product tab is about to open, shell messages included, sorted into their kinds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/classify.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace b = tessaran::bridge;
  auto url = tessaran::Url::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!url) return 0;
  static const b::TabUrlContext page{tessaran::Url::parse("https://www.tessaran.com/app").value(), "token", false};
  static const b::TabUrlContext home{std::nullopt, "token", true};
  (void)b::tab_url_kind_name(b::classify_tab_url(*url, page).kind);
  (void)b::classify_tab_url(*url, home);
  return 0;
}
