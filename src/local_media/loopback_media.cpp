#include "local_media/loopback_media.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fcntl.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "local_media/identifiers.h"
#include "local_media/local_images.h"
#include "local_media/local_scheme.h"
#include "local_media/media_files.h"

namespace tessaran::local_media {
namespace {

constexpr std::size_t kHeadLimit = 16 * 1024;
constexpr int kReadLimitMs = 5000;

struct Fd {
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 415:
      return "Unsupported Media Type";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

void send_status(int fd, int status) {
  (void)send_all(fd,
                 fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
                             "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n",
                             status, reason_phrase(status)));
}

// The request head, read with a limit on size and on waiting.
std::optional<MediaRequestHead> read_request(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kHeadLimit) return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, kReadLimitMs) <= 0) return std::nullopt;
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  head.resize(head.find("\r\n\r\n"));
  return parse_media_request_head(head);
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty() || path.front() != '/') return parts;
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

void serve_media_connection(int fd, std::uint16_t port, const std::string& token, LocalImageOpenState& images);

}  // namespace

std::optional<std::string> MediaRequestHead::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      if (found) return std::string("\n");  // repeated: never a usable value
      found = value;
    }
  }
  return found;
}

std::optional<MediaRequestHead> parse_media_request_head(std::string_view head) {
  MediaRequestHead request;
  std::size_t line_end = head.find("\r\n");
  const std::string line(head.substr(0, line_end));
  const auto first = line.find(' ');
  const auto second = line.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return std::nullopt;
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  if (!line.substr(second + 1).starts_with("HTTP/1.")) return std::nullopt;
  while (line_end != std::string::npos) {
    const auto start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string field(head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start));
    const auto colon = field.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    auto value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    request.headers.emplace_back(field.substr(0, colon), value);
  }
  return request;
}

LoopbackMediaServer::LoopbackMediaServer() = default;

LoopbackMediaServer::~LoopbackMediaServer() { stop(); }

std::optional<std::string> LoopbackMediaServer::base_url() const {
  std::lock_guard lock(mutex_);
  if (listen_fd_ < 0) return std::nullopt;
  return fmt::format("http://127.0.0.1:{}/{}/", port_, token_);
}

Result<std::string> LoopbackMediaServer::start(LocalImageOpenState& images) {
  {
    std::lock_guard lock(mutex_);
    if (listen_fd_ >= 0) return fmt::format("http://127.0.0.1:{}/{}/", port_, token_);
    unsigned char secret[16];
    if (RAND_bytes(secret, sizeof secret) != 1) return fail("no random source for the media token");
    token_.clear();
    for (unsigned char b : secret) token_ += fmt::format("{:02x}", b);

    Fd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket_fd.fd < 0) return fail(fmt::format("media server: {}", std::strerror(errno)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(socket_fd.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_fd.fd, 64) != 0) {
      return fail(fmt::format("media server: {}", std::strerror(errno)));
    }
    socklen_t length = sizeof address;
    if (::getsockname(socket_fd.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return fail(fmt::format("media server: {}", std::strerror(errno)));
    }
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) return fail(fmt::format("media server: {}", std::strerror(errno)));
    port_ = ntohs(address.sin_port);
    images_ = &images;
    listen_fd_ = std::exchange(socket_fd.fd, -1);
    pool_ = std::make_shared<LocalProtocolPool>(kLocalProtocolWorkers, kLocalProtocolQueue);
    stopping_ = false;
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  return *base_url();
}

void LoopbackMediaServer::stop() {
  std::thread acceptor;
  {
    std::lock_guard lock(mutex_);
    if (listen_fd_ < 0) return;
    stopping_ = true;
    (void)!::write(wake_pipe_[1], "x", 1);
    acceptor = std::move(acceptor_);
  }
  if (acceptor.joinable()) acceptor.join();
  std::lock_guard lock(mutex_);
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  listen_fd_ = -1;
  wake_pipe_[0] = wake_pipe_[1] = -1;
  // Connections in flight end within the socket limits; none outlives the server.
  pool_->wait_idle(std::chrono::seconds(15));
  pool_.reset();
}

void LoopbackMediaServer::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_ || (fds[1].revents & POLLIN) != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A job owns its connection; when the queue is full the client is told at once.
    timeval limit{kReadLimitMs / 1000, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    auto connection = std::make_shared<Fd>(fd);
    if (!pool_->try_submit([connection, port = port_, token = token_, images = images_] {
          serve_media_connection(connection->fd, port, token, *images);
        })) {
      send_status(fd, 503);
    }
  }
}

namespace {
void serve_media_connection(int fd, std::uint16_t port, const std::string& token, LocalImageOpenState& images) {
  auto request = read_request(fd);
  if (!request) return send_status(fd, 400);
  if (request->header("Host") != fmt::format("127.0.0.1:{}", port)) return send_status(fd, 403);
  // Media loads carry no Origin; a script's request is served only to the product or the shell.
  const auto origin = request->header("Origin");
  if (origin && !is_allowed_media_origin(*origin)) return send_status(fd, 403);
  const bool head = request->method == "HEAD";
  if (!head && request->method != "GET") return send_status(fd, 405);
  const auto parts = split_path(request->target);
  if (parts.size() != 3 || parts[0].size() != token.size() ||
      CRYPTO_memcmp(parts[0].data(), token.data(), token.size()) != 0) {
    return send_status(fd, 404);
  }
  const std::string id(parts[1]);
  const std::string name(parts[2]);
  if (!is_uuid_text(id) || !name.starts_with("video.")) return send_status(fd, 404);
  auto entry = find_local_image(images, id);
  if (!entry || !entry->is_video || name.substr(6) != entry->extension) return send_status(fd, 404);
  auto file = open_media_file(entry->path, kVideoLimitBytes);
  if (!file) return send_status(fd, 415);
  auto sample = read_exact_at(*file, 0, std::min<std::uint64_t>(file->size(), 12));
  if (!sample || !media_signature_matches(*sample, entry->mime_type)) return send_status(fd, 415);

  const std::uint64_t size = file->size();
  auto range = parse_byte_range(request->header("Range"), size);
  ByteRange span = range.value_or(ByteRange{0, size - 1});
  if (range && span.end - span.start + 1 > kMaxVideoRangeBytes) span.end = span.start + kMaxVideoRangeBytes - 1;
  std::string headers = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\n",
      range ? 206 : 200, range ? "Partial Content" : "OK", entry->mime_type, span.end - span.start + 1);
  if (range) headers += fmt::format("Content-Range: bytes {}-{}/{}\r\n", span.start, span.end, size);
  if (origin) headers += fmt::format("Access-Control-Allow-Origin: {}\r\n", *origin);
  headers += "\r\n";
  if (!send_all(fd, headers) || head) return;
  // Streamed: a range-less GET of a large video never sits in memory whole.
  std::string buffer(256 * 1024, '\0');
  std::uint64_t offset = span.start;
  while (offset <= span.end) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), span.end - offset + 1));
    const auto n = ::pread(file->fd(), buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the file shrank: the client sees a short body
    if (!send_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return;
    offset += static_cast<std::uint64_t>(n);
  }
}
}  // namespace

std::optional<std::string> loopback_media_tab_script(const framework::App& app) {
  auto* server = app.try_state<LoopbackMediaServer>();
  auto* images = app.try_state<LocalImageOpenState>();
  if (server == nullptr || images == nullptr) return std::nullopt;
  auto base = server->start(*images);
  if (!base) {
    log::warn(kLocalImagesTarget, "local_images: the loopback media server did not start: {}", base.error());
    return std::nullopt;
  }
  return loopback_media_page_script(*base);
}

std::string loopback_media_page_script(std::string_view base) {
  nlohmann::json literal = std::string(base);
  return fmt::format(R"JS((() => {{
  const from = 'tessaran-local://localhost/';
  const to = {};
  const pattern = /^[0-9a-fA-F-]{{36}}\/video\.(mp4|mov|webm)$/i;
  const map = (value) => {{
    const text = String(value);
    if (!text.startsWith(from)) return value;
    const rest = text.slice(from.length);
    return pattern.test(rest) ? to + rest : value;
  }};
  const isMedia = (node) => node instanceof HTMLMediaElement || node instanceof HTMLSourceElement;
  for (const proto of [HTMLMediaElement.prototype, HTMLSourceElement.prototype]) {{
    const own = Object.getOwnPropertyDescriptor(proto, 'src');
    if (!own || !own.set) continue;
    Object.defineProperty(proto, 'src', {{
      configurable: true, enumerable: own.enumerable, get: own.get,
      set(value) {{ own.set.call(this, map(value)); }},
    }});
  }}
  const setAttribute = Element.prototype.setAttribute;
  Element.prototype.setAttribute = function (name, value) {{
    if (isMedia(this) && String(name).toLowerCase() === 'src') value = map(value);
    return setAttribute.call(this, name, value);
  }};
  const fix = (node) => {{
    if (!isMedia(node)) return;
    const value = node.getAttribute('src');
    if (value !== null && map(value) !== value) setAttribute.call(node, 'src', map(value));
  }};
  new MutationObserver((changes) => {{
    for (const change of changes) {{
      if (change.type === 'attributes') fix(change.target);
      for (const node of change.addedNodes || []) {{
        fix(node);
        if (node.querySelectorAll) node.querySelectorAll('video, audio, source').forEach(fix);
      }}
    }}
  }}).observe(document, {{ subtree: true, childList: true, attributes: true, attributeFilter: ['src'] }});
}})();)JS",
                     literal.dump());
}

}  // namespace tessaran::local_media
