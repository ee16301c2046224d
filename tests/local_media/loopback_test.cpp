#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "local_media/local_images.h"
#include "local_media/loopback_media.h"
#include "local_media_fixture.h"

namespace tessaran::local_media::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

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
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  answer.head = bytes.substr(0, end);
  answer.body = bytes.substr(end + 4);
  answer.status = std::stoi(answer.head.substr(9, 3));
  return answer;
}

class Loopback : public LocalMediaTest {
 protected:
  void SetUp() override {
    LocalMediaTest::SetUp();
    auto started = server.start(images());
    ASSERT_TRUE(started) << started.error();
    base = *started;
    port = static_cast<std::uint16_t>(std::stoi(base.substr(17, base.find('/', 17) - 17)));
    token = base.substr(base.find('/', 17) + 1, 32);
  }
  void TearDown() override { server.stop(); }

  // The server's path for an opened file: its imageUrl with the scheme part replaced.
  std::string path_of(const std::filesystem::path& file) {
    EXPECT_TRUE(open_local_media(*app, file).opened) << file;
    std::string url = image_events.back()["imageUrl"];
    return "/" + token + "/" + url.substr(std::string("tessaran-local://localhost/").size());
  }
  Answer get(const std::string& path, const std::string& extra = {}, const std::string& method = "GET") {
    return http_exchange(
        port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n");
  }

  LoopbackMediaServer server;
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

  auto part = get(path, "Range: bytes=10-19\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, video.substr(10, 10));
  EXPECT_THAT(part.head, HasSubstr("Content-Range: bytes 10-19/300000"));

  auto head = get(path, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  std::string wrong_token = path;
  wrong_token[1] = wrong_token[1] == 'a' ? 'b' : 'a';
  EXPECT_EQ(get(wrong_token).status, 404);
  EXPECT_EQ(get(path, {}, "POST").status, 405);
  EXPECT_EQ(
      http_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n").status,
      403);
  EXPECT_EQ(http_exchange(port, "GET " + path + " HTTP/1.1\r\n\r\n").status, 403);
  EXPECT_EQ(get(path, "Origin: https://evil.example\r\n").status, 403);
  EXPECT_EQ(get(path.substr(0, path.size() - 4) + "mp4").status, 404);
  EXPECT_EQ(get("/" + token + "/" + std::string(36, 'a') + "/video.webm").status, 404);
  EXPECT_EQ(get(path_of(write("p.png", png_bytes()))).status, 404);  // pictures go through the scheme

  clock.advance(std::chrono::seconds(1800));
  EXPECT_EQ(get(path).status, 404);
}

TEST_F(Loopback, LongRangesAreCutAndChangedFilesRefused) {
  auto file = sparse("big.mp4", mp4_bytes(), 100'000'000);
  const std::string path = path_of(file);
  auto cut = get(path, "Range: bytes=0-\r\n");
  EXPECT_EQ(cut.status, 206);
  EXPECT_THAT(cut.head, HasSubstr("Content-Range: bytes 0-8388607/100000000"));
  EXPECT_EQ(cut.body.size(), 8'388'608u);
  write("big.mp4", png_bytes());
  EXPECT_EQ(get(path).status, 415);
}

TEST_F(Loopback, ThePageScriptPointsOnlyOpenedVideosAtTheServer) {
  const std::string script = loopback_media_page_script(base);
  EXPECT_THAT(script, HasSubstr("\"" + base + "\""));
  EXPECT_THAT(script, HasSubstr("tessaran-local://localhost/"));
}

}  // namespace
}  // namespace tessaran::local_media::testing
