#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gmock/gmock.h>

#include "local_media/local_images.h"
#include "local_media/loopback_media.h"
#include "local_media_fixture.h"
#include "thread_names.h"

namespace tessaran::local_media::testing {
namespace {

using tessaran::testing::threads_named;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// status stays 0 when the connection fails or closes before a full head arrived, so a comparison
// with a real status fails plainly.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// One request over a fresh connection; the server closes after answering.
Answer http_exchange(std::uint16_t port, const std::string& request) {
  Answer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return answer;
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string bytes;
  char buffer[65536];
  while (true) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    // 0 means the server closed and a negative value an error; the bytes received before either
    // are kept and parsed.
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  answer.head = bytes.substr(0, end);
  // The four bytes of the blank line belong to neither part, so head ends without a line break.
  answer.body = bytes.substr(end + 4);
  // "HTTP/1.1 " is nine characters long, which puts the three status digits at positions 9 to 11.
  answer.status = std::stoi(answer.head.substr(9, 3));
  return answer;
}

// A raw client that can idle, trickle and stop reading.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // A constructor can't use ASSERT_TRUE, so the result is kept for the test to check through
    // connected().
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // A server that never answers fails the test instead of hanging it.
    timeval limit{60, 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed connection into a failed send; otherwise SIGPIPE would
  // end the whole test process.
  bool send(std::string_view bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0; }
  // True once the server has answered or closed the connection.
  bool heard_back() const {
    pollfd ready{fd_, POLLIN, 0};
    // A timeout of 0 makes this a snapshot, not a wait. poll also reports a hang-up or error
    // unasked, so a reset counts too, and nothing is consumed: read_all still gets the bytes
    // afterwards.
    return ::poll(&ready, 1, 0) > 0;
  }
  // What one receive gives.
  std::string read_some() {
    char buffer[4096];
    const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  // Everything until the server closes; "" for a connection closed unanswered or reset.
  std::string read_all() {
    std::string bytes;
    char buffer[65536];
    while (true) {
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      // The receive timeout ends the loop here as well, with whatever had arrived by then.
      if (n <= 0) return bytes;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

int status_of(const std::string& response) {
  // Twelve characters are the nine of "HTTP/1.1 " and the three digits, so "HTTP/1.1 404 Not
  // Found" gives 404. An empty or foreign answer gives 0, which no test expects.
  return response.starts_with("HTTP/1.1 ") && response.size() >= 12 ? std::stoi(response.substr(9, 3)) : 0;
}

class Loopback : public LocalMediaTest {
 protected:
  void SetUp() override {
    LocalMediaTest::SetUp();
    start();
  }
  // The server was started on images(), so it is destroyed here, while the base fixture is still
  // whole.
  void TearDown() override { server.reset(); }

  // Can be called again within a test. The old server is destroyed before the new one starts, and
  // paths built earlier carry the old token.
  void start(LoopbackMediaLimits limits = {}) {
    server.reset();
    server.emplace(limits);
    auto started = server->start(images());
    ASSERT_TRUE(started) << started.error();
    base = *started;
    port = static_cast<std::uint16_t>(std::stoi(base.substr(17, base.find('/', 17) - 17)));
    token = base.substr(base.find('/', 17) + 1, 32);
  }

  // The server's path for an opened file: its imageUrl with the scheme part replaced.
  std::string path_of(const std::filesystem::path& file) {
    EXPECT_TRUE(open_local_media(*app, file).opened) << file;
    // The newest event belongs to the file just opened, so it has to be read before another file
    // is opened.
    std::string url = image_events.back()["imageUrl"];
    return "/" + token + "/" + url.substr(std::string("tessaran-local://localhost/").size());
  }
  // `extra` must hold whole header lines, each with its own \r\n, because the blank line that ends
  // the head follows it directly. Host carries the address and port, since the server answers 403
  // to a request without them.
  std::string request(const std::string& path, const std::string& extra = {}, const std::string& method = "GET") {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
  }
  Answer get(const std::string& path, const std::string& extra = {}, const std::string& method = "GET") {
    return http_exchange(port, request(path, extra, method));
  }

  // Optional, so that start can destroy one server and build the next with other limits.
  std::optional<LoopbackMediaServer> server;
  std::string base;
  std::uint16_t port = 0;
  std::string token;
};

TEST_F(Loopback, ServesOpenedVideosUnderItsTokenOnly) {
  EXPECT_THAT(base, StartsWith("http://127.0.0.1:"));
  EXPECT_EQ(token.size(), 32u);
  const std::string video = webm_bytes(300'000);
  const std::string path = path_of(write("v.webm", video));

  auto whole = get(path);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == video);  // a range-less GET gets the file, streamed
  EXPECT_THAT(whole.head, HasSubstr("Content-Type: video/webm"));
  EXPECT_THAT(whole.head, HasSubstr("Content-Length: 300000"));

  // Both ends of a range are included: 10-19 is ten bytes.
  auto part = get(path, "Range: bytes=10-19\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, video.substr(10, 10));
  EXPECT_THAT(part.head, HasSubstr("Content-Range: bytes 10-19/300000"));

  auto head = get(path, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  std::string wrong_token = path;
  // Position 0 is the slash, so 1 is the first token character. Choosing between 'a' and 'b'
  // changes it whatever it was.
  wrong_token[1] = wrong_token[1] == 'a' ? 'b' : 'a';
  EXPECT_EQ(get(wrong_token).status, 404);
  EXPECT_EQ(get(path, {}, "POST").status, 405);
  EXPECT_EQ(
      http_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n").status,
      403);
  EXPECT_EQ(http_exchange(port, "GET " + path + " HTTP/1.1\r\n\r\n").status, 403);
  EXPECT_EQ(get(path, "Origin: https://evil.example\r\n").status, 403);
  // "webm" is cut off the end and "mp4" put there: a name that doesn't fit the registered type is
  // not found, even with the right token and id.
  EXPECT_EQ(get(path.substr(0, path.size() - 4) + "mp4").status, 404);
  EXPECT_EQ(get("/" + token + "/" + std::string(36, 'a') + "/video.webm").status, 404);
  EXPECT_EQ(get(path_of(write("p.png", png_bytes()))).status, 404);  // pictures go through the scheme

  // The file is untouched; the registration alone has run out after 1800 seconds.
  clock.advance(std::chrono::seconds(1800));
  EXPECT_EQ(get(path).status, 404);
}

TEST_F(Loopback, LongRangesAreCutAndChangedFilesRefused) {
  auto file = sparse("big.mp4", mp4_bytes(), 100'000'000);
  const std::string path = path_of(file);
  auto cut = get(path, "Range: bytes=0-\r\n");
  EXPECT_EQ(cut.status, 206);
  // An open-ended range is cut to 8,388,608 bytes, and as counting starts at 0 the last one is
  // 8,388,607.
  EXPECT_THAT(cut.head, HasSubstr("Content-Range: bytes 0-8388607/100000000"));
  EXPECT_EQ(cut.body.size(), 8'388'608u);
  write("big.mp4", png_bytes());
  // The entry still says MP4 while the file now holds a PNG, so the contents are checked at the
  // request and not just at opening.
  EXPECT_EQ(get(path).status, 415);
}

TEST_F(Loopback, IdleAndTricklingConnectionsDoNotHoldBackARequest) {
  // A head deadline far beyond the test: what a connection costs, not its deadline, is tested.
  start({.head = std::chrono::seconds(60)});
  const std::string video = webm_bytes(5000);
  const std::string path = path_of(write("v.webm", video));
  // More than any fixed number of workers: some silent, some trickling a request line.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 12; ++i) idle.push_back(std::make_unique<Client>(port));
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    // Without a line end the request line is never complete. At one byte per 100 ms its 205
    // characters would last about 20 seconds, well past the request below.
    const std::string line = "GET /" + std::string(200, 'a');
    for (std::size_t sent = 0; trickling.load() && sent < line.size(); ++sent) {
      for (std::size_t i = 0; i < 8; ++i) idle[i]->send(line.substr(sent, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto answer = get(path);
  std::vector<bool> waiting;
  // Taken while the other thread still trickles: each connection must be open and unanswered after
  // the real request was served.
  for (const auto& client : idle) waiting.push_back(client->connected() && !client->heard_back());
  trickling = false;
  trickle.join();
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.body == video);
  EXPECT_THAT(waiting, ::testing::Each(true));
}

TEST_F(Loopback, AHeadHasOneDeadlineHoweverSlowlyItArrives) {
  start({.head = std::chrono::milliseconds(300)});
  const std::string path = path_of(write("v.webm", webm_bytes()));
  // Each byte well inside any per-read limit; the whole head would take seconds.
  const std::string head = request(path, "X-Pad: " + std::string(300, 'p') + "\r\n");
  Client client(port);
  ASSERT_TRUE(client.connected());
  std::size_t sent = 0;
  while (sent < head.size() && !client.heard_back()) {
    client.send(head.substr(sent++, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // If each byte renewed the deadline, the loop would send the whole head and this would fail.
  EXPECT_LT(sent, head.size());
  EXPECT_EQ(status_of(client.read_all()), 400);
}

TEST_F(Loopback, TheHeadLimitIsTheLimit) {
  const std::string path = path_of(write("v.webm", webm_bytes()));
  // The request with an empty pad. Adding size - bare.size() characters to it gives exactly the
  // wanted size, as long as the bare request is the shorter one.
  const std::string bare = request(path, "X-Pad: \r\n");
  for (const std::size_t size :
       {kMediaHeadLimitBytes - 1, kMediaHeadLimitBytes, kMediaHeadLimitBytes + 1, kMediaHeadLimitBytes + 4096}) {
    SCOPED_TRACE(size);
    // The whole head, blank line included, is `size` bytes.
    const std::string head = request(path, "X-Pad: " + std::string(size - bare.size(), 'p') + "\r\n");
    ASSERT_EQ(head.size(), size);
    EXPECT_EQ(http_exchange(port, head).status, size <= kMediaHeadLimitBytes ? 200 : 400);
  }
}

TEST_F(Loopback, TheRequestLineIsJudgedBeforeTheRestOfTheHeadIsRead) {
  const std::string path = path_of(write("v.webm", webm_bytes()));
  std::string wrong_token = path;
  wrong_token[1] = wrong_token[1] == 'a' ? 'b' : 'a';
  struct Case {
    std::string line;
    int status;
  };
  for (const Case& c : {Case{"GET " + wrong_token + " HTTP/1.1\r\n", 404}, Case{"GET /favicon.ico HTTP/1.1\r\n", 404},
                        Case{"GET " + path + "\r\n", 400}, Case{"GET " + path + " SPDY/3\r\n", 400}}) {
    SCOPED_TRACE(c.line);
    Client client(port);
    ASSERT_TRUE(client.connected());
    client.send(c.line);  // and nothing more: the head stays open
    EXPECT_EQ(status_of(client.read_all()), c.status);
  }
}

TEST_F(Loopback, ConnectionsBeyondTheLimitsCloseTheOldestOrAreRefused) {
  start({.head = std::chrono::seconds(60), .served_connections = 1});
  const std::string path = path_of(write("v.webm", webm_bytes()));
  // A request line with the token is past the check: it holds the one served place.
  Client holder(port);
  holder.send("GET " + path + " HTTP/1.1\r\n");
  // The holder's head is still unfinished, yet it occupies the one place, so a complete request is
  // turned away.
  EXPECT_EQ(get(path).status, 503);
  EXPECT_FALSE(holder.heard_back());
  holder.send("Host: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_EQ(status_of(holder.read_all()), 200);

  // A new server has its own port and token, hence the fresh path below.
  start({.head = std::chrono::seconds(60), .unchecked_connections = 4});
  const std::string again = path_of(write("w.webm", webm_bytes()));
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 6; ++i) silent.push_back(std::make_unique<Client>(port));
  // Each new connection closed the one that waited longest without the token, the request's too.
  EXPECT_EQ(get(again).status, 200);
  for (std::size_t i = 0; i < silent.size(); ++i) {
    SCOPED_TRACE(i);
    // Four unchecked places: silent connections 5 and 6 push out numbers 0 and 1, and the request,
    // as the seventh, pushes out number 2.
    if (i < 3) {
      EXPECT_EQ(silent[i]->read_all(), "");
    } else {
      EXPECT_FALSE(silent[i]->heard_back());
    }
  }
}

TEST_F(Loopback, StopClosesEveryConnectionAndJoinsTheServersThread) {
  // The thread names itself once it runs.
  EXPECT_TRUE(desktop.wait_until([] { return threads_named("loopback-media") == 1; }));
  const std::string path = path_of(sparse("big.webm", webm_bytes(), 100'000'000));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(std::make_unique<Client>(port));
  // One that stopped reading a long body, one with half a head, and some that trickle on.
  clients[0]->send(request(path));
  clients[1]->send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:");
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling.load()) {
      for (std::size_t i = 2; i < clients.size(); ++i) clients[i]->send("G");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // The long body is under way before the stop.
  ASSERT_EQ(status_of(clients[0]->read_some()), 200);
  server->stop();
  std::vector<bool> closed;
  // Sampled as soon as stop() returns, without waiting. Client 0 has unread body bytes and would
  // pass anyway; its proof is the short body at the end.
  for (const auto& client : clients) closed.push_back(client->heard_back());
  trickling = false;
  trickle.join();
  EXPECT_THAT(closed, ::testing::Each(true));
  EXPECT_EQ(threads_named("loopback-media"), 0);
  // The body ends short: the connection was closed, not finished.
  EXPECT_LT(clients[0]->read_all().size(), 100'000'000u);
}

TEST_F(Loopback, ThePageScriptPointsOnlyOpenedVideosAtTheServer) {
  // The script is checked as text and not run: it must name this server's base in quotes and the
  // scheme prefix it replaces.
  const std::string script = loopback_media_page_script(base);
  EXPECT_THAT(script, HasSubstr("\"" + base + "\""));
  EXPECT_THAT(script, HasSubstr("tessaran-local://localhost/"));
}

}  // namespace
}  // namespace tessaran::local_media::testing
