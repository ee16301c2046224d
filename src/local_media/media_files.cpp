/*
 * Decides whether a file counts as supported media and reads its bytes through one descriptor. The
 * extension picks a type and size limit from a fixed table, open_media_file turns a path into a
 * checked OpenFile, and the signature check compares leading bytes with a MIME type. None of these
 * steps calls another, so the caller combines them. The read functions use pread, which leaves the
 * file position alone, so they can run in any order on one OpenFile.
 */
#include "local_media/media_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/system_call.h"

namespace tessaran::local_media {
namespace {

// jpeg and m4v are aliases that yield the canonical jpg and mp4 types. The views point at string
// literals, so a returned MediaType stays valid.
constexpr std::array kTypes = {
    std::pair<std::string_view, MediaType>{"jpg", {"jpg", "image/jpeg", false, kImageLimitBytes}},
    std::pair<std::string_view, MediaType>{"jpeg", {"jpg", "image/jpeg", false, kImageLimitBytes}},
    std::pair<std::string_view, MediaType>{"png", {"png", "image/png", false, kImageLimitBytes}},
    std::pair<std::string_view, MediaType>{"webp", {"webp", "image/webp", false, kImageLimitBytes}},
    std::pair<std::string_view, MediaType>{"mp4", {"mp4", "video/mp4", true, kVideoLimitBytes}},
    std::pair<std::string_view, MediaType>{"m4v", {"mp4", "video/mp4", true, kVideoLimitBytes}},
    std::pair<std::string_view, MediaType>{"mov", {"mov", "video/quicktime", true, kVideoLimitBytes}},
    std::pair<std::string_view, MediaType>{"webm", {"webm", "video/webm", true, kVideoLimitBytes}},
};

bool starts_with_bytes(std::string_view bytes, std::initializer_list<unsigned char> prefix) {
  if (bytes.size() < prefix.size()) return false;
  std::size_t i = 0;
  for (unsigned char b : prefix) {
    if (static_cast<unsigned char>(bytes[i++]) != b) return false;
  }
  return true;
}

// The caller must have checked that offset + width lies inside bytes. The unsigned cast keeps a
// byte of 0x80 or more from being sign-extended over the higher bits. Bytes 00 00 01 02 give 258.
std::uint64_t big_endian(std::string_view bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

// Hops over leading filler boxes until a box type settles the answer. A 16-byte free box at offset
// 0 moves the walk to 16, where ftyp gives true. A filler box that ends past the supplied bytes
// gives false, so the caller's head must reach the deciding box.
bool iso_box_walk(std::string_view bytes) {
  std::uint64_t offset = 0;
  while (true) {
    if (offset > bytes.size() || bytes.size() - offset < 8) return false;
    const std::string_view type = bytes.substr(offset + 4, 4);
    if (type == "ftyp" || type == "moov" || type == "styp" || type == "mdat") return true;
    if (type != "free" && type != "skip" && type != "wide" && type != "junk" && type != "pnot") return false;
    std::uint64_t size = big_endian(bytes, offset, 4);
    std::uint64_t header = 8;
    // Size 1 means the real size is the 64-bit number after the type, making the header 16 bytes.
    // Size 0 means the box runs to the end of the file, so no box can follow it.
    if (size == 1) {
      if (bytes.size() - offset < 16) return false;
      size = big_endian(bytes, offset + 8, 8);
      header = 16;
    } else if (size == 0) {
      return false;
    }
    // A box is at least as long as its header, so each round advances by 8 bytes or more and the
    // loop ends.
    if (size < header) return false;
    if (offset > UINT64_MAX - size) return false;
    offset += size;
  }
}

}  // namespace

std::optional<MediaType> media_type_for_extension(std::string_view extension) {
  std::string lower(extension);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [name, type] : kTypes) {
    if (name == lower) return type;
  }
  return std::nullopt;
}

std::optional<std::string> path_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // A name like .mp4 has no extension, while "clip." gives an empty one, which the type table does
  // not contain.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool media_signature_matches(std::string_view bytes, std::string_view mime_type) {
  if (mime_type == "image/png") return starts_with_bytes(bytes, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A});
  if (mime_type == "image/jpeg") return starts_with_bytes(bytes, {0xFF, 0xD8, 0xFF});
  if (mime_type == "image/webp") {
    return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
  }
  if (mime_type == "video/webm") return starts_with_bytes(bytes, {0x1A, 0x45, 0xDF, 0xA3});
  if (mime_type == "video/mp4" || mime_type == "video/quicktime") return iso_box_walk(bytes);
  return false;
}

OpenFile::OpenFile(OpenFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  // Without this test, moving a file onto itself would close the descriptor and then keep its
  // number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<OpenFile, OpenFailure> open_media_file(const std::filesystem::path& path, std::uint64_t limit) {
  const auto opened = sys::checked(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!opened) return tl::unexpected(OpenFailure{OpenRefusal::CannotOpen, opened.error().value(), 0});
  const int fd = *opened;
  struct stat info {};
  if (auto described = sys::checked(::fstat(fd, &info)); !described) {
    ::close(fd);
    return tl::unexpected(OpenFailure{OpenRefusal::CannotOpen, described.error().value(), 0});
  }
  const auto size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  OpenFailure refused{OpenRefusal::CannotOpen, 0, size};
  // The type is tested before the size, so a FIFO of size 0 is reported as NotRegular, not Empty.
  // From here fd is either handed to the OpenFile or closed below.
  if (!S_ISREG(info.st_mode)) {
    refused.refusal = OpenRefusal::NotRegular;
  } else if (size == 0) {
    refused.refusal = OpenRefusal::Empty;
  } else if (size > limit) {
    refused.refusal = OpenRefusal::TooLarge;
  } else {
    return OpenFile(fd, size);
  }
  ::close(fd);
  return tl::unexpected(refused);
}

std::optional<std::string> read_head(const OpenFile& file, std::size_t buffer_size, int* error) {
  std::string bytes(buffer_size, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const auto n = sys::retrying(
        [&] { return ::pread(file.fd(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got)); });
    if (!n) {
      if (error != nullptr) *error = n.error().value();
      return std::nullopt;
    }
    if (*n == 0) break;
    got += static_cast<std::size_t>(*n);
  }
  bytes.resize(got);
  return bytes;
}

std::optional<std::string> read_capped(const OpenFile& file, std::uint64_t limit, int* error) {
  // Grows with what is there, so a small file never costs the whole cap.
  std::string bytes;
  std::size_t got = 0;
  const std::uint64_t cap = limit + 1;
  while (got < cap) {
    if (got == bytes.size()) {
      // One byte beyond the known size leaves room for the read that finds the end: a 100,000-byte
      // file gets a 100,001-byte buffer and needs no second growth, if cap allows it.
      const std::uint64_t grow = std::max<std::uint64_t>(file.size() + 1, 65536);
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, bytes.size() + grow)));
    }
    const auto n = sys::retrying(
        [&] { return ::pread(file.fd(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got)); });
    if (!n) {
      if (error != nullptr) *error = n.error().value();
      return std::nullopt;
    }
    if (*n == 0) break;
    got += static_cast<std::size_t>(*n);
  }
  bytes.resize(got);
  return bytes;
}

std::optional<std::string> read_exact_at(const OpenFile& file, std::uint64_t offset, std::uint64_t length) {
  std::string bytes(static_cast<std::size_t>(length), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const auto n = sys::retrying(
        [&] { return ::pread(file.fd(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got)); });
    // Unlike in the other reads, reaching the end early is a failure here. A length of 0 returns
    // an empty string without reading.
    if (!n || *n == 0) return std::nullopt;
    got += static_cast<std::size_t>(*n);
  }
  return bytes;
}

}  // namespace tessaran::local_media
