// Download file names: the naming convention from the API, and names made from
// creation fields the product's users wrote. A name never exceeds the file
// systems' limit for short identifiers and extensions, and is one plain, visible name.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sync/transfer/naming.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace s = tessaran::sync;
  if (size > 4096) {
    // Long inputs are a whole naming-convention answer (deep or large JSON).
    (void)s::parse_naming_convention_text(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
  }
  FuzzedDataProvider input(data, size);
  const auto convention = s::parse_naming_convention_text(input.ConsumeRandomLengthString(2048));
  s::FileNameInputs fields;
  fields.prompt = input.ConsumeRandomLengthString(512);
  fields.tool = input.ConsumeRandomLengthString(64);
  fields.model = input.ConsumeRandomLengthString(64);
  fields.seed = input.ConsumeRandomLengthString(32);
  fields.username = input.ConsumeRandomLengthString(64);
  fields.project = input.ConsumeRandomLengthString(64);
  fields.folder = input.ConsumeRandomLengthString(64);
  fields.tags.push_back({input.ConsumeRandomLengthString(64), input.ConsumeBool()});
  fields.created_at = input.ConsumeIntegral<std::int64_t>();
  fields.sequence = input.ConsumeIntegral<std::uint32_t>();
  fields.identifier = input.ConsumeRandomLengthString(40);
  const std::string extension = input.ConsumeRandomLengthString(8);
  const std::string name = s::creation_file_name(convention, fields, fields.identifier, extension);
  if (name.size() > s::kMaxNameBytes) std::abort();
  // With an extension of the media kinds (letters and digits): never a path, a hidden name
  // or one that starts with a bidirectional control.
  const bool plain_extension = std::all_of(extension.begin(), extension.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  if (plain_extension && (name.empty() || name.find('/') != std::string::npos || name.front() == '.' ||
                          name.starts_with("\xE2\x80\xAE"))) {
    std::abort();
  }
  (void)s::slug_text(input.ConsumeRandomLengthString(256), '-', '_');
  return 0;
}
