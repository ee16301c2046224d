#pragma once

// Which local files go up, and as what: images and videos by extension, within
// the link's switches, its per-file limit and the fixed caps per kind.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "sync/transfer/transfer_records.h"

namespace tessaran::sync {

enum class UploadKind { Image, Video };

inline constexpr std::uint64_t kImageUploadCapBytes = 52'428'800;   // 50 MiB
inline constexpr std::uint64_t kVideoUploadCapBytes = 209'715'200;  // 200 MiB

struct UploadClass {
  UploadKind kind;
  std::string mime_type;
  bool operator==(const UploadClass&) const = default;
};

// The kind and MIME type, or the refusal reason. Touches no file.
std::variant<UploadClass, std::string> classify_upload_file(const std::filesystem::path& path, std::uint64_t size,
                                                            const SyncFilters& filters);

// The refusal when `size` is above `limit`, else none.
std::optional<std::string> check_per_file_limit(std::uint64_t size, const std::optional<std::uint64_t>& limit);

// The shortest fixed-notation decimal that reads back as `value` (never an exponent).
std::string shortest_fixed(double value);

}  // namespace tessaran::sync
