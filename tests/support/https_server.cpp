/*
 * Provides three loopback peers for network tests: an HTTP or HTTPS server with prepared replies,
 * a listener whose connections stall, and a CONNECT proxy. The server records a request, picks a
 * reply for it and then acts out that reply's delay, hang, pieces or cut. Its handlers run on
 * httplib's threads, so recordings, routes and scripts share one mutex, and one condition variable
 * wakes waiting handlers on release or stop. The proxy relays each tunnel on a thread of its own.
 * Setup happens in the constructors, and a failure there aborts the test program.
 */
#include "https_server.h"
#include "wait_until.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <httplib.h>
#include <openssl/ssl.h>

namespace tessaran::testing {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The casts are needed because tolower is undefined for a negative char, which a byte above 127
  // can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "stand-in server: %s\n", what);
  std::abort();
}

}  // namespace

// Gives the first match, so a repeated header has to be looked up in headers itself.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

Reply Reply::text(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

Reply Reply::json(int status, std::string body) {
  Reply reply = text(status, std::move(body));
  reply.content_type = "application/json";
  return reply;
}

Reply Reply::too_many_requests(std::optional<std::string> retry_after) {
  Reply reply = text(429, "rate limited");
  if (retry_after) reply.with_header("Retry-After", *retry_after);
  return reply;
}

Reply Reply::redirect(int status, std::string location) {
  Reply reply = text(status, "");
  reply.with_header("Location", std::move(location));
  return reply;
}

Reply Reply::hung() {
  Reply reply;
  reply.hang = true;
  return reply;
}

// Appends without replacing: a name given twice stays in the list twice.
Reply& Reply::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::slowly(std::size_t bytes_per_piece, std::chrono::milliseconds pause) {
  trickle_bytes = bytes_per_piece;
  trickle_pause = pause;
  return *this;
}

Reply& Reply::without_length() {
  chunked = true;
  return *this;
}

Reply& Reply::truncated_after(std::size_t bytes) {
  cut_after = bytes;
  return *this;
}

Reply& Reply::delayed(std::chrono::milliseconds delay) {
  delay_head = delay;
  return *this;
}

StandInServer::StandInServer(Mode mode) : StandInServer(Options{.mode = mode, .ca = nullptr, .port = 0}) {}

// The server makes its own CA when none is passed. Passing the same one to several servers lets a
// client trust them all through one root.
StandInServer::StandInServer(Options options)
    : mode_(options.mode), ca_(options.ca ? std::move(options.ca) : std::make_shared<const TestCa>()) {
  if (mode_ == Mode::Https) {
    auto tls = std::make_unique<httplib::SSLServer>(ca_->leaf_cert(), ca_->leaf_key());
    // server_ holds only the base type, so the context is kept apart for the handshake counters.
    tls_context_ = tls->ssl_context();
    server_ = std::move(tls);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) die("the server could not be set up");
  // An idle keep-alive connection ends after one second and a stalled read after five, so neither
  // holds a worker thread for long.
  server_->set_keep_alive_timeout(1);
  server_->set_read_timeout(5);
  // httplib writes a head and its body apart: with Nagle on, the body waits for the
  // client's delayed ACK, some 40 ms per answer.
  server_->set_tcp_nodelay(true);

  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded;
    recorded.at = std::chrono::steady_clock::now();
    recorded.method = req.method;
    recorded.target = req.target;
    recorded.path = req.path;
    recorded.remote_port = req.remote_port;
    for (const auto& [n, v] : req.headers) {
      // httplib adds these itself; they were not on the wire.
      if (n == "REMOTE_ADDR" || n == "REMOTE_PORT" || n == "LOCAL_ADDR" || n == "LOCAL_PORT") continue;
      recorded.headers.emplace_back(n, v);
    }
    recorded.body = req.body;
    {
      // The lock ends before choose_reply(), which takes the same mutex. Recording comes first so
      // that a delayed or hung request already shows in requests().
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(recorded);
    }
    Reply reply = choose_reply(recorded);

    // pause() gives false when the server is stopping. The handler then returns at once, so stop()
    // need not wait out the delay.
    if (reply.delay_head.count() > 0 && !pause(reply.delay_head)) {
      res.status = 503;
      return;
    }
    if (reply.hang) {
      wait_released();
      res.status = 503;
      res.set_content("released", "text/plain");
      return;
    }
    res.status = reply.status;
    for (const auto& [n, v] : reply.headers) res.set_header(n, v);

    if (reply.chunked) {
      // httplib calls the provider after this handler has returned, so the provider must share
      // ownership of the body.
      auto body = std::make_shared<std::string>(std::move(reply.body));
      // Without a piece size, a 40,000-byte body goes out as 16,384, 16,384 and 7,232 bytes.
      std::size_t piece = reply.trickle_bytes == 0 ? 16'384 : reply.trickle_bytes;
      res.set_chunked_content_provider(
          reply.content_type, [body, piece, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
            if (sent >= body->size()) {
              sink.done();
              return true;
            }
            const std::size_t n = std::min(piece, body->size() - sent);
            if (!sink.write(body->data() + sent, n)) return false;
            sent += n;
            return true;
          });
      return;
    }
    if (reply.trickle_bytes == 0 && !reply.cut_after) {
      // What set_content does, without a copy of the body.
      res.body = std::move(reply.body);
      // set_header adds to what is there, so a Content-Type among the reply's own headers would
      // otherwise be sent twice.
      res.headers.erase("Content-Type");
      res.set_header("Content-Type", reply.content_type);
      return;
    }
    auto body = std::make_shared<std::string>(std::move(reply.body));
    std::size_t piece = reply.trickle_bytes == 0 ? body->size() : reply.trickle_bytes;
    // The announced length stays the full body size while sending stops at the limit. A 10-byte
    // body in pieces of 3, cut after 4, announces 10, sends 3 bytes and then 1, and fails at
    // offset 4.
    std::size_t limit = reply.cut_after ? std::min(*reply.cut_after, body->size()) : body->size();
    auto pause_each = reply.trickle_pause;
    res.set_content_provider(
        body->size(), reply.content_type,
        [this, body, piece, limit, pause_each](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset >= limit) return false;  // cut: httplib closes the connection
          if (pause_each.count() > 0 && !pause(pause_each)) return false;
          std::size_t n = std::min(piece, limit - offset);
          return sink.write(body->data() + offset, n);
        });
  };
  // One handler takes every path, and choose_reply() does the real routing. httplib sends HEAD
  // through the GET handlers too.
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Patch(".*", handle);
  server_->Delete(".*", handle);
  server_->Options(".*", handle);
  // A proxy stand-in records tunnel requests; it offers no tunnels.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Unhandled lets other methods go on to the handlers above. A CONNECT is recorded and refused
    // right here.
    if (req.method != "CONNECT") return httplib::Server::HandlerResponse::Unhandled;
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.target = req.target;
    recorded.path = req.path;
    for (const auto& [n, v] : req.headers) recorded.headers.emplace_back(n, v);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(std::move(recorded));
    }
    res.status = 403;
    return httplib::Server::HandlerResponse::Handled;
  });

  // Binding happens before the thread starts, so port_ is known when the constructor returns. Port
  // 0 takes any free one, while a fixed port that is taken aborts.
  int port = options.port;
  if (port == 0) {
    port = server_->bind_to_any_port("127.0.0.1");
  } else if (!server_->bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) die("could not bind a loopback port");
  port_ = static_cast<std::uint16_t>(port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  (void)wait_until([&] { return server_->is_running(); }, std::chrono::seconds(1), std::chrono::milliseconds(2));
  if (!server_->is_running()) die("the server did not start");
}

// The server stops before the client settings are cleared, and they are cleared only if this
// server installed them.
StandInServer::~StandInServer() {
  stop();
  if (installed_settings_) http::clear_test_settings_for_test();
}

// The flag and the wake-up come before the join: a handler in pause() or wait_released() would
// otherwise keep httplib's workers, and so the join, waiting. A repeated call finds the thread no
// longer joinable and skips the join.
void StandInServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// The address carries no port. A client reaches this server by it only through the routes of
// client_settings(), which lead the scheme's default port to port_.
std::string StandInServer::url(std::string_view host, std::string_view path) const {
  return std::string(is_tls() ? "https://" : "http://") + std::string(host) + std::string(path);
}

std::string StandInServer::loopback_url(std::string_view path) const {
  return std::string(is_tls() ? "https://" : "http://") + "127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void StandInServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second route for the same method and path replaces the first.
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void StandInServer::route(std::string method, std::string path, Reply reply) {
  route(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void StandInServer::fallback(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  fallback_ = std::move(handler);
}

// Scripted replies are used up in order before the route applies: with count 2, the third request
// gets the route's answer.
void StandInServer::script(std::string method, std::string path, Reply reply, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& queue = scripted_[{std::move(method), std::move(path)}];
  for (int i = 0; i < count; ++i) queue.push_back(reply);
}

void StandInServer::script_next(Reply reply, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < count; ++i) scripted_any_.push_back(reply);
}

std::vector<RecordedRequest> StandInServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// OpenSSL counts the completed handshakes of the context. Plain HTTP has no context and gives 0.
std::size_t StandInServer::tls_handshakes() const {
  if (tls_context_ == nullptr) return 0;
  return static_cast<std::size_t>(SSL_CTX_sess_accept_good(static_cast<SSL_CTX*>(tls_context_)));
}

std::size_t StandInServer::resumed_tls_handshakes() const {
  if (tls_context_ == nullptr) return 0;
  return static_cast<std::size_t>(SSL_CTX_sess_hits(static_cast<SSL_CTX*>(tls_context_)));
}

void StandInServer::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

void StandInServer::release_hung() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag stays set, so hung replies chosen later are released at once as well.
    released_ = true;
  }
  wake_.notify_all();
}

// The order is replies scripted for any request, then those for this method and path, then the
// route, then the fallback, then 404. The handler is copied out and called without the lock, so it
// may itself call requests() or script().
Reply StandInServer::choose_reply(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!scripted_any_.empty()) {
      Reply reply = std::move(scripted_any_.front());
      scripted_any_.pop_front();
      return reply;
    }
    // HEAD is answered like GET, as servers do.
    std::string method = request.method == "HEAD" ? "GET" : request.method;
    auto key = std::make_pair(method, request.path);
    if (auto it = scripted_.find(key); it != scripted_.end() && !it->second.empty()) {
      Reply reply = std::move(it->second.front());
      it->second.pop_front();
      return reply;
    }
    if (auto it = routes_.find(key); it != routes_.end()) {
      handler = it->second;
    } else {
      handler = fallback_;
    }
  }
  if (!handler) return Reply::text(404, "no route");
  return handler(request);
}

bool StandInServer::pause(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  // release_hung() notifies the same condition variable, but the predicate looks at stopping_
  // alone, so a release does not shorten a pause.
  wake_.wait_for(lock, duration, [this] { return stopping_; });
  return !stopping_;
}

void StandInServer::wait_released() {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait(lock, [this] { return stopping_ || released_; });
}

http::TestSettings StandInServer::client_settings(const std::vector<std::string>& hosts) const {
  http::TestSettings settings;
  if (is_tls()) settings.extra_ca_pem = ca_->ca_pem();
  for (const auto& host : hosts) {
    // Each host gets two routes. With TLS on port 40123, both host:443 and host:40123 lead to
    // 40123, so addresses with and without the port work.
    settings.routes.push_back({host, static_cast<std::uint16_t>(is_tls() ? 443 : 80), port_});
    settings.routes.push_back({host, port_, port_});
  }
  return settings;
}

void StandInServer::install_client_settings() {
  http::set_test_settings_for_test(client_settings());
  // Tells the destructor to clear the settings, which would otherwise outlive the server they
  // point to.
  installed_settings_ = true;
}

StalledListener::StalledListener() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
  // Nothing ever accepts from this listener. On Linux a backlog of 0 still admits one connection,
  // so the eight fillers below are more than enough to fill the queue.
  if (::listen(listener_, 0) != 0) die("listen");
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Fill the accept queue; once full, the kernel drops new SYNs.
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, because the connects that find the queue full would hang the constructor.
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (filler < 0) die("socket");
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers_.push_back(filler);
  }
}

StalledListener::~StalledListener() {
  // The fillers stay open until here, since they are what keeps the queue full.
  for (int fd : fillers_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

// The map leads a CONNECT target, written as the client sends it, to a loopback port. It does not
// change after construction, so connection threads read it without the lock.
TunnelProxy::TunnelProxy(std::map<std::string, std::uint16_t> routes, std::uint16_t port) : routes_(std::move(routes)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) die("socket");
  // Lets a fixed port be bound again while closed connections of an earlier listener linger in
  // TIME_WAIT.
  int reuse = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
  if (::listen(listener_, 16) != 0) die("listen");
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd waiting{listener_, POLLIN, 0};
      // The 50 ms limit is how the loop notices stopping_ when no client comes.
      if (::poll(&waiting, 1, 50) <= 0) continue;
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      // Each new connection clears out the finished ones. The flag is the last thing a thread
      // sets, so this join hardly waits.
      std::erase_if(connections_, [](Connection& ended) {
        if (!ended.done->load()) return false;
        ended.thread.join();
        return true;
      });
      // The thread holds its own share of the flag, because the Connection entry may move when the
      // vector grows or shrinks.
      auto done = std::make_shared<std::atomic<bool>>(false);
      connections_.push_back({std::thread([this, connection, done] {
                                serve(connection);
                                done->store(true);
                              }),
                              done});
    }
  });
}

TunnelProxy::~TunnelProxy() {
  stopping_ = true;
  // Once the acceptor is joined, no more connections can be added.
  acceptor_.join();
  std::vector<Connection> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out under the lock but joined without it: serve() locks the same mutex to record its
    // target, and the join would wait for it forever.
    connections.swap(connections_);
  }
  for (auto& ended : connections) ended.thread.join();
  ::close(listener_);
}

std::string TunnelProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> TunnelProxy::targets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return targets_;
}

void TunnelProxy::serve(int connection) {
  auto send_all = [](int fd, const char* data, std::size_t size) {
    while (size > 0) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would end the
      // test program. send may also take only part, hence the loop.
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  };
  std::string head;
  char buffer[16384];
  // The head may arrive in several reads. Reading ends at the blank line, at 16,384 bytes, when
  // the client closes or when the proxy stops.
  while (!stopping_ && head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    pollfd waiting{connection, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  auto end = head.find("\r\n\r\n");
  std::string first_line = head.substr(0, head.find("\r\n"));
  std::string target;
  if (first_line.rfind("CONNECT ", 0) == 0) {
    // For "CONNECT api.test:443 HTTP/1.1" the second space is at 20, so 12 characters from
    // position 8 give "api.test:443".
    target = first_line.substr(8, first_line.find(' ', 8) - 8);
    std::lock_guard<std::mutex> lock(mutex_);
    targets_.push_back(target);
  }
  auto route = routes_.find(target);
  int upstream = -1;
  // An incomplete head, an unknown target or a failed connect leaves upstream at -1, which is
  // answered with 403. The target is recorded even then.
  if (end != std::string::npos && route != routes_.end()) {
    upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(route->second);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(upstream);
      upstream = -1;
    }
  }
  if (upstream < 0) {
    static constexpr char kRefused[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    send_all(connection, kRefused, sizeof kRefused - 1);
    ::close(connection);
    return;
  }
  static constexpr char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  bool ok = send_all(connection, kEstablished, sizeof kEstablished - 1);
  // Bytes the client sent after the head already belong to the tunnel.
  std::string rest = head.substr(end + 4);
  if (ok && !rest.empty()) ok = send_all(upstream, rest.data(), rest.size());
  while (ok && !stopping_) {
    pollfd both[2] = {{connection, POLLIN, 0}, {upstream, POLLIN, 0}};
    int ready = ::poll(both, 2, 50);
    if (ready < 0) break;
    for (int i = 0; i < 2 && ok; ++i) {
      // Hang-up and error are read as well: recv then returns the remaining data first, and 0 or
      // an error after it.
      if ((both[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(both[i].fd, buffer, sizeof buffer, 0);
      // When either side ends, the whole tunnel closes, with no half-open state.
      if (n <= 0) {
        ok = false;
        break;
      }
      // Index 1 - i is the opposite side: what the client sends goes upstream, and the reverse.
      ok = send_all(both[1 - i].fd, buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(upstream);
  ::close(connection);
}

}  // namespace tessaran::testing
