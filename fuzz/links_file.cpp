// The sync links file on disk. The links read serialise to a text that reads back
// to the same links.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/engine/links_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace e = tessaran::sync;
  const auto read = e::read_sync_links_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (read.unreadable || read.links.empty()) return 0;
  auto text = e::serialize_sync_links(read.links);
  if (!text) return 0;  // a text that is not UTF-8
  const auto again = e::read_sync_links_text(*text);
  if (again.unreadable || !again.skipped.empty()) std::abort();
  auto second = e::serialize_sync_links(again.links);
  if (!second || *second != *text) std::abort();
  return 0;
}
