#include "local_media/loopback_media.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <list>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

// Asio's scheduler takes its thread's entry on the call stack without a null check, as it is only
// called on a thread that runs it; GCC 12 at -O2 cannot know that of the code this file emits.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#pragma GCC diagnostic pop

#include "base/log/log.h"
#include "base/system_call.h"
#include "base/threads.h"
#include "base/uuid_text.h"
#include "local_media/identifiers.h"
#include "local_media/local_images.h"
#include "local_media/local_scheme.h"
#include "local_media/media_files.h"

namespace tessaran::local_media {
namespace {

using asio::ip::tcp;
using ErrorCode = std::error_code;

// Each co_await with this token gives back the error code beside the result instead of throwing,
// so a closed socket or a passed deadline is an ordinary branch in the coroutines.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 4096;
// One buffer of this size is allocated for each body being streamed, so memory grows with the
// number of served connections and not with the size of the files.
constexpr std::size_t kBodyChunk = 256 * 1024;
// After a refusal, what the peer still sends is read away briefly, so closing does not
// reset the connection before the peer has read the answer.
constexpr std::size_t kDrainLimitBytes = 64 * 1024;
constexpr std::chrono::milliseconds kDrainTime{1'000};

// A status without a case here still goes out, with "Error" as its phrase.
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

std::string status_response(int status) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
      "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n",
      status, reason_phrase(status));
}

// "/t/id/video.mp4" gives three parts. Empty parts are kept: "/" gives one empty part and "/t/"
// gives "t" and an empty one. A target without a leading slash gives none, which both callers
// answer with 404. The parts are views, so the text behind `path` must outlive them.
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

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
// how much of a guess was right. The sizes are compared first because it reads token.size() bytes
// from both sides.
bool names_token(std::string_view part, const std::string& token) {
  return part.size() == token.size() && CRYPTO_memcmp(part.data(), token.data(), token.size()) == 0;
}

// What the request line alone decides: 0 to read on, otherwise the status to refuse with.
int judge_request_line(std::string_view line, const std::string& token) {
  // A request line alone parses as a head without fields. Only its shape and the token are judged
  // here; the method and the rest of the path wait for answer_request, so without the token a
  // well-formed line gets 404 whatever else is wrong with it.
  auto request = parse_media_request_head(line);
  if (!request) return 400;
  const auto parts = split_path(request->target);
  if (parts.empty() || !names_token(parts[0], token)) return 404;
  return 0;
}

// A response to stream: its head, then `span` of `file` unless only the head was asked for.
struct MediaReply {
  std::string head;
  // Kept open from the signature check to the last chunk, so the stream comes from the file that
  // was checked even when another one takes over its path.
  OpenFile file;
  ByteRange span;
  bool head_only = false;
};

// Gives the status to refuse with, or an open file with its finished head. The header fields, the
// path and the table of images are judged first, so a file is opened only for the id of a known
// video.
std::variant<int, MediaReply> answer_request(const MediaRequestHead& request, std::uint16_t port,
                                             const std::string& token, LocalImageOpenState& images) {
  if (request.header("Host") != fmt::format("127.0.0.1:{}", port)) return 403;
  // Media loads carry no Origin; a script's request is served only to the product or the shell.
  const auto origin = request.header("Origin");
  if (origin && !is_allowed_media_origin(*origin)) return 403;
  const bool head = request.method == "HEAD";
  if (!head && request.method != "GET") return 405;
  const auto parts = split_path(request.target);
  // The first part was judged with the request line already; here the path must also have exactly
  // three parts: token, id and file name.
  if (parts.size() != 3 || !names_token(parts[0], token)) return 404;
  const std::string id(parts[1]);
  const std::string name(parts[2]);
  if (!is_uuid_text(id) || !name.starts_with("video.")) return 404;
  auto entry = find_local_image(images, id);
  // substr(6) skips "video.", which the check above has made sure is there. For an entry with
  // extension mp4, "video.mp4" passes and "video.webm" gets 404.
  if (!entry || !entry->is_video || name.substr(6) != entry->extension) return 404;
  auto file = open_media_file(entry->path, kVideoLimitBytes);
  if (!file) return 415;
  // A file shorter than 12 bytes gives a shorter sample instead of a failed read. The content must
  // match the type recorded for the entry, so a file since replaced by another kind gets 415.
  auto sample = read_exact_at(*file, 0, std::min<std::uint64_t>(file->size(), 12));
  if (!sample || !media_signature_matches(*sample, entry->mime_type)) return 415;

  const std::uint64_t size = file->size();
  auto range = parse_byte_range(request.header("Range"), size);
  // A missing or unusable Range gives the whole file with 200. size - 1 needs a file that is not
  // empty; an empty one is among the refusals of open_media_file.
  ByteRange span = range.value_or(ByteRange{0, size - 1});
  // Only a ranged answer is cut. The range 0-20971519 of a 20 MiB file becomes 0-8388607, and
  // Content-Range still tells the full size, so the player can ask for the rest.
  if (range && span.end - span.start + 1 > kMaxVideoRangeBytes) span.end = span.start + kMaxVideoRangeBytes - 1;
  std::string headers = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\n",
      range ? 206 : 200, range ? "Partial Content" : "OK", entry->mime_type, span.end - span.start + 1);
  if (range) headers += fmt::format("Content-Range: bytes {}-{}/{}\r\n", span.start, span.end, size);
  // The origin has passed the check above, so it can be echoed; without this header the browser
  // would keep the body from a script's cross-origin fetch.
  if (origin) headers += fmt::format("Access-Control-Allow-Origin: {}\r\n", *origin);
  headers += "\r\n";
  return MediaReply{std::move(headers), std::move(*file), span, head};
}

enum class Group { None, Unchecked, Served };

// One connection; touched only on the server's thread.
struct Connection {
  Connection(asio::io_context& io, tcp::socket accepted) : socket(std::move(accepted)), watchdog(io) {}

  tcp::socket socket;
  // Cancels the socket's operation when the current deadline passes.
  asio::steady_timer watchdog;
  // Counts the calls of arm(), so that a handler can tell whether its deadline is still the
  // current one.
  std::uint64_t generation = 0;
  bool expired = false;
  Group group = Group::None;
  // Valid only while `group` is not None. A std::list iterator survives changes elsewhere in the
  // list, so leaving needs no search.
  std::list<Connection*>::iterator place;
};

}  // namespace

// The state of one run: start() builds it, and stop() destroys it once the thread has been joined.
struct LoopbackMediaServer::Running {
  Running(const LoopbackMediaLimits& server_limits, LocalImageOpenState& open_images, std::string run_token)
      : limits(server_limits), images(open_images), token(std::move(run_token)) {}

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);

  // Starts the connection's deadline `limit` from now, replacing the one before.
  static void arm(const std::shared_ptr<Connection>& connection, std::chrono::milliseconds limit);
  asio::awaitable<std::size_t> read_some(Connection& connection, char* buffer, std::size_t size);
  // Writes everything; false when the peer went, stopped reading too long, or the server stops.
  asio::awaitable<bool> write_all(const std::shared_ptr<Connection>& connection, std::string_view bytes);
  // Answers `status`, then reads away briefly what the peer still sends.
  asio::awaitable<void> refuse(const std::shared_ptr<Connection>& connection, int status);

  void join_group(Connection& connection, Group group);
  void leave_group(Connection& connection);
  void close_everything();

  const LoopbackMediaLimits limits;
  LocalImageOpenState& images;
  const std::string token;
  // Written in start() before the thread exists and only read afterwards, so the server's thread
  // and later callers of start() can share it.
  std::uint16_t port = 0;
  // Declared before the acceptor, which is built on it and has to be destroyed first. The 1 tells
  // asio that a single thread runs it.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<threads::NamedThread<void>> thread;
  // The rest is touched only on the server's thread.
  bool stopping = false;
  std::list<Connection*> unchecked;  // oldest first
  std::list<Connection*> served;
};

// Setting a new expiry cancels the earlier wait, but a wait that had already run out may have its
// handler queued without an error; the generation makes that handler do nothing. Cancelling ends
// the pending read or write and leaves the socket open, so a refusal can still be written after a
// deadline has passed.
void LoopbackMediaServer::Running::arm(const std::shared_ptr<Connection>& connection, std::chrono::milliseconds limit) {
  connection->expired = false;
  const std::uint64_t generation = ++connection->generation;
  connection->watchdog.expires_after(limit);
  connection->watchdog.async_wait([connection, generation](const ErrorCode& error) {
    if (error || connection->generation != generation) return;
    connection->expired = true;
    ErrorCode ignored;
    connection->socket.cancel(ignored);
  });
}

// Gives 0 for the end of the stream, an error, a passed deadline and a stop alike; a caller that
// must tell them apart looks at `expired` and `stopping`. Bytes that arrive just as the deadline
// passes are dropped.
asio::awaitable<std::size_t> LoopbackMediaServer::Running::read_some(Connection& connection, char* buffer,
                                                                     std::size_t size) {
  // A deadline that passed between two operations found nothing to cancel.
  if (connection.expired || stopping) co_return 0;
  auto [error, got] = co_await connection.socket.async_read_some(asio::buffer(buffer, size), kTuple);
  if (error || connection.expired || stopping) co_return 0;
  co_return got;
}

// The deadline starts anew with each partial write, so it limits the time without progress and not
// the whole transfer. The view's text must stay alive until the coroutine ends.
asio::awaitable<bool> LoopbackMediaServer::Running::write_all(const std::shared_ptr<Connection>& connection,
                                                              std::string_view bytes) {
  while (!bytes.empty()) {
    arm(connection, limits.write_idle);
    if (stopping) co_return false;
    auto [error, wrote] = co_await connection->socket.async_write_some(asio::buffer(bytes), kTuple);
    if (error || connection->expired || stopping) co_return false;
    bytes.remove_prefix(wrote);
  }
  co_return true;
}

asio::awaitable<void> LoopbackMediaServer::Running::refuse(const std::shared_ptr<Connection>& connection, int status) {
  // The temporary string lives until this whole co_await expression is done, which is as long as
  // write_all needs it. write_all also arms a new deadline, so a refusal can follow an expired
  // one.
  if (!co_await write_all(connection, status_response(status))) co_return;
  ErrorCode ignored;
  connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
  // Armed once for the whole loop: a peer that keeps sending is cut off after one second or about
  // 64 KiB, whichever comes first.
  arm(connection, kDrainTime);
  char scratch[kReadChunk];
  std::size_t drained = 0;
  while (drained < kDrainLimitBytes) {
    const std::size_t got = co_await read_some(*connection, scratch, sizeof scratch);
    if (got == 0) break;
    drained += got;
  }
}

// The old list is left first, since `place` can point into only one. Adding at the end keeps
// `unchecked` in order of arrival, which serve() needs to find the oldest in front. Pass Unchecked
// or Served: any other value would be filed under `served`.
void LoopbackMediaServer::Running::join_group(Connection& connection, Group group) {
  leave_group(connection);
  auto& list = group == Group::Unchecked ? unchecked : served;
  connection.place = list.insert(list.end(), &connection);
  connection.group = group;
}

// A second call does nothing, as the group is None by then. serve() relies on this: a connection
// closed to make room is taken off the list by the newcomer and leaves again when its own
// coroutine ends.
void LoopbackMediaServer::Running::leave_group(Connection& connection) {
  if (connection.group == Group::Unchecked) unchecked.erase(connection.place);
  if (connection.group == Group::Served) served.erase(connection.place);
  connection.group = Group::None;
}

// Must run on the server's thread. Nothing is erased from the lists while they are walked: closing
// only queues the aborted operations, and each coroutine takes itself off the list when it resumes
// and finds `stopping` set.
void LoopbackMediaServer::Running::close_everything() {
  stopping = true;
  ErrorCode ignored;
  acceptor.close(ignored);
  for (auto* list : {&unchecked, &served}) {
    for (Connection* connection : *list) {
      connection->watchdog.cancel();
      connection->socket.close(ignored);
    }
  }
}

asio::awaitable<void> LoopbackMediaServer::Running::accept_loop() {
  while (!stopping) {
    auto [error, socket] = co_await acceptor.async_accept(kTuple);
    if (stopping) co_return;
    if (error) {
      if (error == asio::error::operation_aborted) co_return;
      // Out of descriptors, say: wait a moment rather than spin.
      log::warn(kLocalImagesTarget, "local_images: the loopback media server could not accept: {}", error.message());
      // close_everything() does not cancel this pause, so a stop can wait up to 100 ms for it
      // before the loop's condition ends the loop.
      asio::steady_timer pause(io, std::chrono::milliseconds(100));
      (void)co_await pause.async_wait(kTuple);
      continue;
    }
    // Spawned and not awaited, so the next connection can be accepted while this one is served.
    asio::co_spawn(io, serve(std::move(socket)), asio::detached);
  }
}

// Handles one request and then closes, as the "Connection: close" in the answers says.
asio::awaitable<void> LoopbackMediaServer::Running::serve(tcp::socket socket) {
  auto connection = std::make_shared<Connection>(io, std::move(socket));
  // A new connection makes room by closing the one that has waited longest without the token.
  if (unchecked.size() >= std::max<std::size_t>(limits.unchecked_connections, 1)) {
    // The lower bound of 1 in the condition ensures that front() has an element even with a limit
    // of 0. The older coroutine is not ended here: the close makes its pending operation fail, and
    // it unwinds by itself.
    Connection* oldest = unchecked.front();
    leave_group(*oldest);
    ErrorCode ignored;
    oldest->socket.close(ignored);
  }
  join_group(*connection, Group::Unchecked);
  // The watchdog's wait holds the connection: the end of the coroutine ends both.
  struct Leave {
    Running& running;
    Connection& connection;
    // The lists hold raw pointers, so the connection has to leave them before it goes away,
    // whichever co_return ends the coroutine.
    ~Leave() {
      running.leave_group(connection);
      connection.watchdog.cancel();
      ErrorCode ignored;
      connection.socket.close(ignored);
    }
  } leave{*this, *connection};

  // One deadline for the whole head; the token is judged as soon as the request line is in.
  arm(connection, limits.head);
  std::string head;
  char buffer[kReadChunk];
  bool line_judged = false;
  std::size_t searched = 0;
  std::size_t head_end = std::string::npos;
  while (true) {
    // Only the bytes just read are searched: a head trickled byte by byte costs no more.
    const std::size_t from = std::min(searched, head.size());
    if (!line_judged) {
      // Starts one byte back, as "\r\n" may be split between two reads: with 10 bytes searched,
      // the tenth may be the "\r", so the search starts at index 9.
      const auto line_end = head.find("\r\n", from > 0 ? from - 1 : 0);
      if (line_end != std::string::npos) {
        if (const int status = judge_request_line(std::string_view(head).substr(0, line_end), token)) {
          co_return co_await refuse(connection, status);
        }
        line_judged = true;
        // Full is told only to a peer that has shown the token. While it is being refused, the
        // connection still counts as unchecked.
        if (served.size() >= limits.served_connections) co_return co_await refuse(connection, 503);
        join_group(*connection, Group::Served);
      }
    }
    if (line_judged) {
      // Goes back three bytes because the end is four long and most of it may have come with the
      // read before. Nothing is missed by waiting for the request line, since the first "\r\n"
      // cannot come after the blank line.
      head_end = head.find("\r\n\r\n", from > 3 ? from - 3 : 0);
      if (head_end != std::string::npos) break;
    }
    searched = head.size();
    // The end was looked for first, so a head that ends exactly at the limit is accepted. Past
    // this check the head is shorter than the limit, so the subtraction below cannot wrap.
    if (head.size() >= kMediaHeadLimitBytes) co_return co_await refuse(connection, 400);
    // Never read past the limit: the head that fits it is all there is to read.
    const std::size_t got =
        co_await read_some(*connection, buffer, std::min(sizeof buffer, kMediaHeadLimitBytes - head.size()));
    if (got == 0) {
      // Only a passed head deadline is answered. A peer that left, a socket closed to make room
      // and a stopping server just end the coroutine.
      if (connection->expired && !stopping && connection->socket.is_open()) co_await refuse(connection, 400);
      co_return;
    }
    head.append(buffer, got);
  }
  // Cuts the blank line and whatever follows it. A trailing "\r\n" would read as an empty field,
  // and the parser turns down the whole head for that.
  head.resize(head_end);
  auto request = parse_media_request_head(head);
  if (!request) co_return co_await refuse(connection, 400);
  auto answer = answer_request(*request, port, token, images);
  if (const int* status = std::get_if<int>(&answer)) co_return co_await refuse(connection, *status);
  auto& reply = std::get<MediaReply>(answer);
  // A HEAD request ends here, having been told the Content-Length that a GET would get.
  if (!co_await write_all(connection, reply.head) || reply.head_only) co_return;
  // Streamed: a range-less GET of a large video never sits in memory whole.
  std::string chunk(kBodyChunk, '\0');
  std::uint64_t offset = reply.span.start;
  // span.end is inclusive, hence the <= and the + 1. A span of 0-599999 takes reads of 262144,
  // 262144 and 75712 bytes; when pread gives less than asked, the offset moves by what came and
  // the loop goes on.
  while (offset <= reply.span.end) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), reply.span.end - offset + 1));
    const auto n =
        sys::retrying([&] { return ::pread(reply.file.fd(), chunk.data(), want, static_cast<off_t>(offset)); });
    if (!n || *n == 0) co_return;  // the file shrank: the client sees a short body
    if (!co_await write_all(connection, std::string_view(chunk.data(), static_cast<std::size_t>(*n)))) co_return;
    offset += static_cast<std::uint64_t>(*n);
  }
  ErrorCode ignored;
  connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Names match whatever their case. The casts are needed because tolower is undefined for negative
// char values.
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

// Takes a head without its closing blank line, or the request line alone, and gives nothing as
// soon as one line is malformed.
std::optional<MediaRequestHead> parse_media_request_head(std::string_view head) {
  MediaRequestHead request;
  std::size_t line_end = head.find("\r\n");
  const std::string line(head.substr(0, line_end));
  const auto first = line.find(' ');
  // Without a first space, first + 1 wraps to 0 and the search merely starts over; both results
  // are checked before they are used.
  const auto second = line.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return std::nullopt;
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  // Accepts 1.0 as well as 1.1. A target with a space in it fails here, because the text after the
  // second space is then not the version.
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

LoopbackMediaServer::LoopbackMediaServer(LoopbackMediaLimits limits) : limits_(limits) {}

LoopbackMediaServer::~LoopbackMediaServer() { stop(); }

// While a run exists, a further call returns its URL and ignores `images`. The new run is stored
// only once its thread is going, so a failure leaves nothing behind and a later call starts over
// with a new token and port.
Result<std::string> LoopbackMediaServer::start(LocalImageOpenState& images) {
  std::lock_guard lock(mutex_);
  if (running_) return fmt::format("http://127.0.0.1:{}/{}/", running_->port, running_->token);
  // Once stop() has been called, no new run begins, so a late caller cannot leave a thread behind.
  if (stopped_) return fail("media server: the program is ending");
  unsigned char secret[16];
  if (RAND_bytes(secret, sizeof secret) != 1) return fail("no random source for the media token");
  std::string token;
  // Two digits for each byte, zero-filled, so 16 bytes always give 32 characters: the byte 10
  // prints as "0a".
  for (unsigned char b : secret) token += fmt::format("{:02x}", b);

  auto running = std::make_unique<Running>(limits_, images, std::move(token));
  ErrorCode error;
  // Port 0 lets the system choose a free port, which is read back below. The loopback address
  // keeps other machines from connecting.
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  if (running->acceptor.open(loopback.protocol(), error); !error) running->acceptor.bind(loopback, error);
  if (!error) running->acceptor.listen(64, error);
  if (!error) running->port = running->acceptor.local_endpoint(error).port();
  if (error) return fail(fmt::format("media server: {}", error.message()));
  // Queued before the thread starts, because io.run() returns at once when it has no work. For the
  // same reason the thread ends when the last coroutine does.
  asio::co_spawn(running->io, running->accept_loop(), asio::detached);
  // The raw pointer stays good when `running` is moved into the member, since the object itself
  // does not move, and stop() joins before freeing it.
  auto thread = threads::spawn_named_thread("loopback-media", [io = &running->io] { io->run(); });
  if (!thread) return fail(fmt::format("media server: {}", thread.error()));
  running->thread.emplace(std::move(*thread));
  running_ = std::move(running);
  return fmt::format("http://127.0.0.1:{}/{}/", running_->port, running_->token);
}

// The run is taken out under the lock but joined without it, so a call of start() meanwhile is
// turned away instead of waiting. A second call finds nothing to do. Never call it on the server's
// thread, which would wait for itself.
void LoopbackMediaServer::stop() {
  std::unique_ptr<Running> running;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    running = std::move(running_);
  }
  if (!running) return;
  // Closing every socket ends every connection's coroutine; the thread ends with the last.
  asio::post(running->io, [state = running.get()] { state->close_everything(); });
  (void)running->thread->join();
}

// The server starts with the first call that finds both states, and later calls reuse it. A
// missing state gives nothing without a word; a failed start is logged.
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

// `base` must end in a slash, as start() returns it, because the id and file name are appended
// directly. Only video URLs of the custom scheme are changed; other values pass as they are. The
// script covers the `src` property, setAttribute and, through the observer, markup that arrives
// with `src` already set.
std::string loopback_media_page_script(std::string_view base) {
  // A dumped JSON string is a JavaScript literal with its quotes, so whatever `base` holds stays
  // inside it.
  nlohmann::json literal = std::string(base);
  // fmt takes single braces for itself, so those of the script are doubled and the lone {} after
  // `to` receives the literal. A rewritten URL no longer starts with `from`, so `fix` leaves it
  // alone when the observer reports its own change.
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
