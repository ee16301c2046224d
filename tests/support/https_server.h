#pragma once

// A local stand-in for the servers the program talks to: cpp-httplib over TLS
// with a CA made at test start, reached through the HTTP client's test settings
// (named hosts connected to 127.0.0.1, the CA trusted). Tests register routes and
// script faults (errors, 429s, redirects, slow, truncated or hung answers), and
// read back every request the server saw.
//
//   StandInServer server;
//   server.install_client_settings();
//   server.route("GET", "/app/api/me", Reply::json(200, R"({"id":1})"));
//   server.script("GET", "/app/api/me", Reply::too_many_requests("30"));  // the next one only
//   ... client.send({.url = server.url("api.tessaran.test", "/app/api/me")}) ...
//   EXPECT_EQ(server.requests().size(), 1u);

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/http/client.h"
#include "test_ca.h"

namespace httplib {
class Server;
}

namespace tessaran::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as on the request line: path and query, or an absolute URL for a proxy
  std::string path;    // the decoded path, without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point at{};  // when it arrived
  int remote_port = 0;                         // the client's end of its connection

  std::optional<std::string> header(std::string_view name) const;
};

// One answer, with its faults. A 206 reply carries the whole content: the
// server cuts out the range the request asked for and adds Content-Range.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "text/plain";

  std::chrono::milliseconds delay_head{0};     // wait before the head is sent
  bool hang = false;                           // send nothing until release_hung() or the server stops
  std::size_t trickle_bytes = 0;               // body sent in pieces of this size ...
  std::chrono::milliseconds trickle_pause{0};  // ... with this pause before each
  std::optional<std::size_t> cut_after;        // declares the full length, sends this many bytes, closes
  bool chunked = false;                        // no Content-Length: the body goes out chunked

  static Reply text(int status, std::string body);
  static Reply json(int status, std::string body);
  static Reply too_many_requests(std::optional<std::string> retry_after);
  static Reply redirect(int status, std::string location);
  static Reply hung();

  Reply& with_header(std::string name, std::string value);
  Reply& slowly(std::size_t bytes_per_piece, std::chrono::milliseconds pause);
  Reply& truncated_after(std::size_t bytes);
  Reply& delayed(std::chrono::milliseconds delay);
  Reply& without_length();
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class StandInServer {
 public:
  enum class Mode { Https, PlainHttp };
  struct Options {
    Mode mode = Mode::Https;
    // The CA and certificate to serve with; a fresh one (default names) when empty.
    std::shared_ptr<const TestCa> ca;
    // 0: any free loopback port.
    std::uint16_t port = 0;
  };

  explicit StandInServer(Mode mode = Mode::Https);
  explicit StandInServer(Options options);
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  // Ends serving (the destructor does it too): no request is answered after it returns.
  void stop();

  std::uint16_t port() const { return port_; }
  bool is_tls() const { return mode_ == Mode::Https; }
  const TestCa& ca() const { return *ca_; }

  // "https://api.tessaran.test/path" (no port): reaches this server once the
  // client settings are installed.
  std::string url(std::string_view host, std::string_view path) const;
  // "https://127.0.0.1:<port>/path".
  std::string loopback_url(std::string_view path) const;

  void route(std::string method, std::string path, Handler handler);
  void route(std::string method, std::string path, Reply reply);
  // Answers requests that match no route (404 without it).
  void fallback(Handler handler);
  // The next `count` requests of that route get `reply` instead.
  void script(std::string method, std::string path, Reply reply, int count = 1);
  // The next `count` requests, whatever their route, get `reply`.
  void script_next(Reply reply, int count = 1);

  std::vector<RecordedRequest> requests() const;
  void clear_requests();
  // TLS handshakes completed so far, and how many of them resumed a session.
  std::size_t tls_handshakes() const;
  std::size_t resumed_tls_handshakes() const;
  // Ends every hung answer (with a 503) and lets later ones pass at once.
  void release_hung();

  // Test settings for the HTTP client: `hosts` on port 443 (80 in plain mode)
  // and on this server's own port go to it; the CA is trusted.
  http::TestSettings client_settings(const std::vector<std::string>& hosts = TestCa::default_names()) const;
  // Installs client_settings() for every client until this server goes.
  void install_client_settings();

 private:
  Reply choose_reply(const RecordedRequest& request);
  // Waits `duration`, or less when the server stops or hung answers are released.
  bool pause(std::chrono::milliseconds duration);
  void wait_released();

  Mode mode_;
  std::shared_ptr<const TestCa> ca_;
  std::unique_ptr<httplib::Server> server_;
  void* tls_context_ = nullptr;  // the SSL_CTX of an Https server
  std::thread thread_;
  std::uint16_t port_ = 0;
  bool installed_settings_ = false;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;                                                      // guarded by mutex_
  bool released_ = false;                                                      // guarded by mutex_
  std::map<std::pair<std::string, std::string>, Handler> routes_;              // guarded by mutex_
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> scripted_;  // guarded by mutex_
  std::deque<Reply> scripted_any_;                                             // guarded by mutex_
  Handler fallback_;                                                           // guarded by mutex_
  std::vector<RecordedRequest> requests_;                                      // guarded by mutex_
};

// A forward proxy that offers CONNECT tunnels, as an HTTPS proxy does: a
// tunnel to a "host:port" found in `routes` goes to that loopback port, any
// other is refused with 403. It records every CONNECT target it was asked for.
class TunnelProxy {
 public:
  // `port` 0: any free loopback port.
  explicit TunnelProxy(std::map<std::string, std::uint16_t> routes, std::uint16_t port = 0);
  ~TunnelProxy();
  TunnelProxy(const TunnelProxy&) = delete;
  TunnelProxy& operator=(const TunnelProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", for the client's proxy settings.
  std::string url() const;
  std::vector<std::string> targets() const;

 private:
  void serve(int connection);

  std::map<std::string, std::uint16_t> routes_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mutex_;
  std::vector<Connection> connections_;  // guarded by mutex_; ended ones are joined at the next accept
  std::vector<std::string> targets_;     // guarded by mutex_
};

// A loopback port that takes no connections: its accept queue is full and
// never drained, so a connect to it stalls until the client gives up.
class StalledListener {
 public:
  StalledListener();
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

}  // namespace tessaran::testing
