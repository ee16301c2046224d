/*
 * Answers a page's request for one scrub frame, from the label and method checks through address
 * parsing to reading the file. The token leads through the shared folder map to a directory, which
 * counts as a use of it, and the number leads to a file there. The size check and the read share
 * one descriptor, so they concern the same file. Failures become responses with empty bodies: 403
 * for the label, 405 for the method and 404 for the rest.
 */
#include "video/local_frames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "base/url/url.h"
#include "base/uuid_text.h"
#include "video/scrub_window.h"

namespace tessaran::video {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// Upper case is accepted: "FRAME-12.JPG" is lowered, and its 12 characters less the 10 of prefix
// and suffix leave the two digits "12". Leading zeros are accepted too, so "frame-007.jpg" is
// frame 7.
std::optional<std::uint32_t> frame_number(std::string segment) {
  for (auto& c : segment) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::string_view prefix = "frame-", suffix = ".jpg";
  if (segment.size() < prefix.size() + suffix.size() + 1 || !segment.starts_with(prefix) ||
      !segment.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string_view digits = std::string_view(segment).substr(prefix.size(), segment.size() - 10);
  // Nine digits give at most 999999999, which fits 32 bits, so the sum below cannot overflow.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

// Closes the descriptor on each way out of the serving function; after a failed open, fd is
// negative and nothing is closed. Do not copy it: each copy would close the same descriptor.
struct FileGuard {
  int fd;
  ~FileGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool is_local_scheme_label(std::string_view label) {
  static constexpr std::array fixed{"main", "home", "tools", "explore", "library", "projects"};
  if (std::find(fixed.begin(), fixed.end(), label) != fixed.end()) return true;
  // At least one character must follow the prefix, so "tab-" alone is refused and "tab-1" passes.
  if (!label.starts_with("tab-") || label.size() < 5 || label.size() > 128) return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; });
}

LocalResponse local_protocol_response(std::uint16_t status, std::string_view content_type, std::string body,
                                      std::optional<std::uint64_t> length) {
  LocalResponse response{status, {}, std::move(body)};
  response.headers = {{"Content-Type", std::string(content_type)},
                      {"Cache-Control", "no-store"},
                      {"Accept-Ranges", "bytes"},
                      {"Access-Control-Allow-Origin", "*"},
                      {"Access-Control-Allow-Methods", "GET, HEAD"},
                      {"Cross-Origin-Resource-Policy", "cross-origin"},
                      {"X-Content-Type-Options", "nosniff"}};
  if (length) response.headers.emplace_back("Content-Length", std::to_string(*length));
  return response;
}

// `length` is separate from the body so that a HEAD reply can state the file's size while carrying
// no bytes.
LocalResponse frame_response(std::string body, std::uint64_t length) {
  LocalResponse response{200, {}, std::move(body)};
  response.headers = {{"Content-Type", "image/jpeg"},
                      {"Cache-Control", "private, max-age=3600"},
                      {"Access-Control-Allow-Origin", "*"},
                      {"Access-Control-Allow-Methods", "GET, HEAD"},
                      {"Cross-Origin-Resource-Policy", "cross-origin"},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Content-Length", std::to_string(length)}};
  return response;
}

// Unlike a found frame, this answer is not stored by the page, so asking again later looks in the
// folder again.
LocalResponse frame_not_found_response() {
  LocalResponse response{404, {}, {}};
  response.headers = {{"Content-Type", std::string(kPlainText)},
                      {"Cache-Control", "no-store"},
                      {"Access-Control-Allow-Origin", "*"},
                      {"Cross-Origin-Resource-Policy", "cross-origin"},
                      {"X-Content-Type-Options", "nosniff"}};
  return response;
}

LocalResponse not_found_response() { return local_protocol_response(404, kPlainText, {}); }

std::optional<FrameAddress> parse_frame_address(std::string_view uri) {
  auto url = Url::parse(uri);
  if (!url || url->scheme() != kLocalScheme || url->host() != std::optional<std::string>("localhost") || url->port() ||
      !url->username().empty() || !url->password().empty() || url->query() || url->fragment() ||
      url->has_opaque_path()) {
    return std::nullopt;
  }
  const auto& segments = url->path_segments();
  if (segments.size() != 2 || !is_uuid_text(segments[0])) return std::nullopt;
  auto n = frame_number(segments[1]);
  if (!n) return std::nullopt;
  // The token is passed on as written, since the folder map compares exact text.
  return FrameAddress{segments[0], *n};
}

LocalResponse serve_local_protocol(FrameSessionState& frames, std::string_view label, std::string_view method,
                                   std::string_view uri) {
  if (!is_local_scheme_label(label)) return local_protocol_response(403, kPlainText, {});
  const bool head = method == "HEAD";
  if (!head && method != "GET") return local_protocol_response(405, kPlainText, {});
  auto address = parse_frame_address(uri);
  if (!address) return not_found_response();

  auto folder = frame_folder_for_token(frames, address->token);
  if (!folder) return frame_not_found_response();
  // No link is followed and only a regular file is served (a FIFO is not waited on).
  FileGuard file{
      ::open(scrub_frame_file(*folder, address->frame).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat info {};
  if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 1 ||
      static_cast<std::uint64_t>(info.st_size) > kMaxFrameBytes) {
    return frame_not_found_response();
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // HEAD is answered from the size alone; the content checks below apply to GET.
  if (head) return frame_response({}, size);

  std::string bytes(size + 1, '\0');  // one more, to see a file that grew
  std::size_t got = 0;
  while (got < bytes.size()) {
    auto n = ::read(file.fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) return frame_not_found_response();
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  const auto u = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // A JPEG begins with FF D8 FF and ends with FF D9, so a file still being written, without its
  // end marker, is answered as not found. Five bytes are the least that hold both without overlap.
  // `got` counts what was really read, which may differ from the size seen earlier.
  if (got < 5 || got > kMaxFrameBytes || u(0) != 0xFF || u(1) != 0xD8 || u(2) != 0xFF || u(got - 2) != 0xFF ||
      u(got - 1) != 0xD9) {
    return frame_not_found_response();
  }
  return frame_response(std::move(bytes), got);
}

}  // namespace tessaran::video
