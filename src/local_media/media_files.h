#pragma once

// What local media may be: the accepted extensions with their types and limits, the
// signature check of a file's first bytes, and the one way a registered file is opened
// again (never blocking on a FIFO, never reading past its kind's limit).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/result.h"

namespace tessaran::local_media {

inline constexpr std::uint64_t kImageLimitBytes = 26'214'400;   // 25 MiB
inline constexpr std::uint64_t kVideoLimitBytes = 524'288'000;  // 500 MiB

struct MediaType {
  std::string_view extension;  // canonical: jpg, png, webp, mp4, mov, webm
  std::string_view mime_type;
  bool is_video = false;
  std::uint64_t limit = 0;
};

// The type of a file extension (without the dot, any ASCII case): jpg, jpeg, png, webp,
// mp4, m4v, mov, webm. Nothing for any other.
std::optional<MediaType> media_type_for_extension(std::string_view extension);

// The extension of the last path component: the text after its last dot; none when the
// component has no dot or its only dot is its first character.
std::optional<std::string> path_extension(const std::filesystem::path& path);

// Whether `bytes` start like a file of `mime_type` (the ISO box walk for MP4/QuickTime).
bool media_signature_matches(std::string_view bytes, std::string_view mime_type);

inline std::uint64_t limit_for(bool is_video) { return is_video ? kVideoLimitBytes : kImageLimitBytes; }

// An open descriptor, closed when it goes.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

enum class OpenRefusal { CannotOpen, NotRegular, Empty, TooLarge };

struct OpenFailure {
  OpenRefusal refusal = OpenRefusal::CannotOpen;
  int error = 0;           // the system error number when it could not be opened or read
  std::uint64_t size = 0;  // what the descriptor said
};

// Opens read-only, non-blocking, close-on-exec and without following a final link, then
// checks the descriptor: a regular file of 1 to `limit` bytes.
Expected<OpenFile, OpenFailure> open_media_file(const std::filesystem::path& path, std::uint64_t limit);

// Reads from the start until `buffer_size` bytes or the end; interrupted reads repeat.
// Nothing on a read error (its error number kept in `error`).
std::optional<std::string> read_head(const OpenFile& file, std::size_t buffer_size, int* error = nullptr);

// The whole file, at most `limit` + 1 bytes (one more shows a file that grew).
std::optional<std::string> read_capped(const OpenFile& file, std::uint64_t limit, int* error = nullptr);

// Exactly `length` bytes from `offset`; nothing when fewer are there or a read fails.
std::optional<std::string> read_exact_at(const OpenFile& file, std::uint64_t offset, std::uint64_t length);

}  // namespace tessaran::local_media
