/*
 * Judges a file by its name and size alone and gives either the kind and MIME type or a sentence
 * saying why it stays behind. The checks run in a fixed order and the first that fails supplies
 * the reason: extension, table row, the folder's switch for that kind, the folder's own limit,
 * then the fixed cap. The text helpers only word the two size refusals.
 */
#include "sync/transfer/upload_classify.h"

#include <array>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "base/utf8.h"

namespace tessaran::sync {
namespace {

struct ExtensionRow {
  std::string_view extension;
  UploadKind kind;
  std::string_view mime_type;
};

// Keys must be lower case without the dot, because the lookup compares them with a lower-cased
// extension.
constexpr std::array<ExtensionRow, 10> kExtensions{{
    {"jpg", UploadKind::Image, "image/jpeg"},
    {"jpeg", UploadKind::Image, "image/jpeg"},
    {"png", UploadKind::Image, "image/png"},
    {"webp", UploadKind::Image, "image/webp"},
    {"gif", UploadKind::Image, "image/gif"},
    {"avif", UploadKind::Image, "image/avif"},
    {"mp4", UploadKind::Video, "video/mp4"},
    {"mov", UploadKind::Video, "video/quicktime"},
    {"webm", UploadKind::Video, "video/webm"},
    {"m4v", UploadKind::Video, "video/x-m4v"},
}};

double mebibytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1'048'576.0; }

// The extension after the last ".", none for names like ".png" and "..".
std::optional<std::string> extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // "trip.v2.jpg" gives "jpg", while "photo." gives an empty extension that matches no row and is
  // refused later.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  if (!utf8::is_valid(extension)) return std::nullopt;
  return extension;
}

}  // namespace

std::string shortest_fixed(double value) {
  // to_chars in fixed form with no precision gives the shortest text that reads back.
  std::array<char, 400> buffer{};
  auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (error != std::errc()) return fmt::format("{}", value);
  return std::string(buffer.data(), end);
}

std::optional<std::string> check_per_file_limit(std::uint64_t size, const std::optional<std::uint64_t>& limit) {
  // A size equal to the limit passes. With a limit of 1'572'864 bytes, one byte more is refused as
  // above "1.5MB".
  if (!limit || size <= *limit) return std::nullopt;
  return fmt::format("larger than this folder's {}MB per-file limit ({:.1f}MB)", shortest_fixed(mebibytes(*limit)),
                     mebibytes(size));
}

std::variant<UploadClass, std::string> classify_upload_file(const std::filesystem::path& path, std::uint64_t size,
                                                            const SyncFilters& filters) {
  auto extension = extension_of(path);
  if (!extension) return std::string("file has no extension");
  for (char& c : *extension) {
    // Only ASCII letters are folded, so the result doesn't depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const ExtensionRow* row = nullptr;
  for (const ExtensionRow& candidate : kExtensions) {
    if (candidate.extension == *extension) {
      row = &candidate;
      break;
    }
  }
  if (row == nullptr) {
    return fmt::format(
        "\".{}\" files are not syncable yet (only images and video upload; audio/3D/documents are ignored in v1)",
        *extension);
  }
  const bool image = row->kind == UploadKind::Image;
  if (image ? !filters.images : !filters.video) {
    return std::string(image ? "images are turned off for this folder" : "video is turned off for this folder");
  }
  if (auto refused = check_per_file_limit(size, filters.max_file_bytes)) return std::move(*refused);
  // The folder's limit can tighten this cap but not lift it: with a 300 MiB limit, a 60 MiB image
  // is still refused here.
  const std::uint64_t cap = image ? kImageUploadCapBytes : kVideoUploadCapBytes;
  if (size > cap) {
    // 50 and 200 repeat the cap constants in MiB and must change with them.
    return fmt::format("{} exceeds the {}MB upload limit ({:.1f}MB)", image ? "image" : "video", image ? 50 : 200,
                       mebibytes(size));
  }
  return UploadClass{row->kind, std::string(row->mime_type)};
}

}  // namespace tessaran::sync
