/*
 * Tests the sign-in callback listener over real TCP connections to the loopback address. A test
 * starts a listener for an expected state, takes the port from the returned redirect, sends raw
 * request bytes and reads until the connection closes; it then checks the reply, the emitted
 * events and the listener's stop flag. The desktop's main loop runs only while a test pumps it, so
 * an exchange puts its client on a separate thread. Time limits are shortened or stretched per
 * test, before the listener starts, and teardown waits for the listener threads to end.
 */
#include "session/auth_callback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/html.h"
#include "base/log/log.h"
#include "base/log/secrets.h"
#include "platform/headless/headless_platform.h"
#include "session_fixture.h"

namespace tessaran::session {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;

// Accepts each check and capability, so access control has no influence on the callback tests.
class AllowAll final : public framework::AccessControl {
 public:
  Result<void> check(std::string_view, const framework::Caller&) const override { return {}; }
  Result<void> add_capability(std::string_view) override { return {}; }
};

// A raw TCP client playing the browser.
class Browser {
 public:
  explicit Browser(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // A failed connection is remembered rather than asserted, because some tests expect a stopped
    // listener's port to refuse.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Browser() { ::close(fd_); }
  // The object owns its descriptor and closes it once; a copy would close it a second time.
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // Closes the sending side only: the listener sees the end of the input, and its reply can still
  // be read.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // MSG_NOSIGNAL turns a write to a closed connection into an ignored error; otherwise SIGPIPE
  // could end the test program.
  void send_bytes(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything until the listener closes the connection.
  std::string read_all() {
    std::string out;
    char buffer[4096];
    while (true) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero means that the peer closed and a negative result is an error such as a reset. Both
      // return what has arrived so far, so an empty string stands for no answer.
      if (got <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::uint16_t port_of(const std::string& redirect) {
  const auto colon = redirect.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(redirect.substr(colon + 1)));
}

// Without a line end, find gives npos and the whole text is returned, so an empty response gives
// an empty status.
std::string status_of(const std::string& response) { return response.substr(0, response.find("\r\n")); }

class AuthCallbackTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    framework::AppBuilder builder;
    builder.identifier("com.example.auth-callback-test")
        .local_scheme("tessaran-app")
        .access_control(std::make_shared<AllowAll>());
    auto built = std::move(builder).build(desktop);
    ASSERT_TRUE(built) << built.error().text;
    app.emplace(*built);
    app->start();
    desktop.run_until_idle();
    platform::WindowSpec spec;
    spec.webview.label = "main";
    spec.webview.url = "tessaran-app://localhost/index.html";
    // The window starts hidden so that a test can see the callback show it.
    spec.visible = false;
    ASSERT_TRUE(app->create_window(spec));
    desktop.run_until_idle();
    // The handler stores each payload under the mutex, and emitted() reads under the same one.
    app->listen(std::string(kAuthCallbackEvent), [this](const framework::Event& event) {
      std::lock_guard<std::mutex> lock(events_mutex);
      events.push_back(event.payload.get<std::string>());
    });
  }
  void TearDown() override {
    stop_auth_callback(state);
    // No listener thread may outlive the application it serves.
    EXPECT_TRUE(desktop.wait_until([] { return running_auth_callback_listeners() == 0; }));
    // The limits go back to their defaults only after the listener threads have ended.
    set_auth_callback_limits_for_test(std::nullopt);
    SessionTest::TearDown();
  }

  // Returns 0 when the listener couldn't start, since an ASSERT can't be used in a function that
  // returns a value.
  std::uint16_t start(const std::string& expected = "s1") {
    auto redirect = start_auth_callback(*app, state, expected);
    EXPECT_TRUE(redirect) << redirect.error();
    if (!redirect) return 0;
    EXPECT_THAT(*redirect, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/oauth/callback"));
    return port_of(*redirect);
  }
  // One request; the main loop is pumped meanwhile so the window can be shown.
  std::string exchange(std::uint16_t port, const std::string& bytes) {
    std::string response;
    // The client sets this flag as its last step, on a failed connection too, so the pumping below
    // ends either way. The response is read only after the join, when the client thread can no
    // longer be writing it.
    std::atomic<bool> done{false};
    std::thread client([&] {
      Browser browser(port);
      if (browser.connected()) {
        browser.send_bytes(bytes);
        response = browser.read_all();
      }
      done = true;
    });
    desktop.wait_until([&] { return done.load(); });
    client.join();
    return response;
  }
  std::vector<std::string> emitted() {
    std::lock_guard<std::mutex> lock(events_mutex);
    return events;
  }
  bool listener_stopped() {
    auto guard = state.current_stop.lock();
    // The dereferences go from the lock result to the guard, then to the optional, then to the
    // shared flag. The answer is false when no flag is stored, which is also the case after
    // stop_auth_callback has cleared it.
    return guard && **guard && (***guard)->load();
  }

  platform::headless::HeadlessPlatform desktop;
  std::optional<framework::App> app;
  // A pool job may hold the app a moment after its answer: once stopped, its last handle
  // may go after the desktop.
  ~AuthCallbackTest() override {
    if (app) app->stop();
  }
  AuthCallbackState state;
  std::mutex events_mutex;
  std::vector<std::string> events;  // guarded by events_mutex
};

TEST_F(AuthCallbackTest, StateLengthIsOneTo128Bytes) {
  EXPECT_TRUE(start_auth_callback(*app, state, std::string(128, 'a')));
  // The lengths 0 and 129 lie just outside the accepted range, and 128 was accepted above.
  for (const std::string& bad : {std::string(), std::string(129, 'a')}) {
    auto refused = start_auth_callback(*app, state, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Authentication state has an invalid length");
  }
}

TEST_F(AuthCallbackTest, GoodCallbackAnswersEmitsShowsMainAndStops) {
  const auto port = start("abc");
  const auto response = exchange(port, "GET /oauth/callback?state=abc&code=xyz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_of(response), "HTTP/1.1 200 OK");
  EXPECT_THAT(response, HasSubstr("You're all set"));
  EXPECT_THAT(response, HasSubstr("You can return to Tessaran Desktop."));
  // The event carries the full URL, with the listener's address put before the request target.
  EXPECT_THAT(emitted(), ::testing::ElementsAre("http://127.0.0.1:" + std::to_string(port) +
                                                "/oauth/callback?state=abc&code=xyz"));
  // Showing and focusing the window happens on the main loop, which may still have to be pumped
  // after the reply has arrived.
  desktop.wait_until([&] { return desktop.window("main")->focused; });
  EXPECT_TRUE(desktop.window("main")->visible);
  EXPECT_TRUE(desktop.window("main")->focused);
  ASSERT_TRUE(desktop.wait_until([&] { return listener_stopped(); }));
  Browser late(port);
  // Either outcome is fine for a late client: the port refuses it, or the connection closes
  // without a single byte.
  EXPECT_FALSE(late.connected() && !late.read_all().empty());
}

// The sign-in's state and code are masked in every later log line, whatever shape
// carries them, from the moment the listener read them.
TEST_F(AuthCallbackTest, TheCallbacksStateAndCodeAreMaskedByValue) {
  // Starts without registered values, so the masks seen below come from this sign-in.
  log::forget_registered_secrets_for_test();
  const auto port = start("st4te-Xy7k2Pq9");
  EXPECT_EQ(status_of(exchange(port, "GET /oauth/callback?state=st4te-Xy7k2Pq9&code=c0de-Ab12Cd34Ef HTTP/1.1\r\n\r\n")),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(redact_credentials("jar {v:c0de-Ab12Cd34Ef} then st4te-Xy7k2Pq9."), "jar {v:[redacted]} then [redacted].");
  // The accepted sign-in's values are lasting: no number of passing ones pushes them out.
  for (std::size_t i = 0; i <= log::kMaxPassingSecrets; ++i) log::register_passing_secret(fmt::format("pass-{:08}", i));
  // The loop counts up to and including kMaxPassingSecrets, so it registers one passing value more
  // than that number. The sign-in's values have to survive it.
  EXPECT_EQ(redact_credentials("code c0de-Ab12Cd34Ef state st4te-Xy7k2Pq9"), "code [redacted] state [redacted]");
  log::forget_registered_secrets_for_test();
}

TEST_F(AuthCallbackTest, ErrorOnlyCallbackIsGood) {
  const auto port = start("abc");
  // A provider error with the right state is a completed callback: it is answered with 200 and
  // emitted. The request also shows that HTTP/1.0 and a bare line feed are accepted.
  const auto response = exchange(port, "GET /oauth/callback?state=abc&error=access_denied HTTP/1.0\n");
  EXPECT_EQ(status_of(response), "HTTP/1.1 200 OK");
  EXPECT_EQ(emitted().size(), 1u);
  EXPECT_TRUE(desktop.wait_until([&] { return listener_stopped(); }));
}

TEST_F(AuthCallbackTest, RequestLineTable) {
  struct Case {
    std::string request;
    std::string status;
    std::string message;
  };
  const std::string ok_query = "/oauth/callback?state=abc&code=x";
  const std::string invalid = "Authentication callback was invalid.";
  // The rows fall into three groups. A malformed request line gets the short 400 message, a
  // well-formed line for another path gets 404, and the right path with a bad query gets the
  // longer 400 message. The query needs exactly one matching state and either a code or an error,
  // not both and not empty. "ab" and "abd" are tried against "abc" to catch comparisons that stop
  // at a prefix or look at the length alone.
  const std::vector<Case> cases = {
      {"POST " + ok_query + " HTTP/1.1\r\n", "400 Bad Request", "Invalid callback."},
      {"get " + ok_query + " HTTP/1.1\r\n", "400 Bad Request", "Invalid callback."},
      {"GET " + ok_query + " HTTP/2\r\n", "400 Bad Request", "Invalid callback."},
      {"GET " + ok_query + " HTTP/1.1 extra\r\n", "400 Bad Request", "Invalid callback."},
      {"GET oauth/callback HTTP/1.1\r\n", "400 Bad Request", "Invalid callback."},
      {"GET /oauth/callback\xff HTTP/1.1\r\n", "400 Bad Request", "Invalid callback."},
      {"GET /oauth/callback HTTP/1.1", "400 Bad Request", "Invalid callback."},  // the peer closes first
      {"GET /favicon.ico HTTP/1.1\r\n", "404 Not Found", "Not found."},
      {"GET //evil.test/oauth/callback?state=abc&code=x HTTP/1.1\r\n", "404 Not Found", "Not found."},
      {"GET /oauth/callback?state=abc&state=abc&code=x HTTP/1.1\r\n", "400 Bad Request", invalid},
      {"GET /oauth/callback?code=x HTTP/1.1\r\n", "400 Bad Request", invalid},
      {"GET /oauth/callback?state=&code=x HTTP/1.1\r\n", "400 Bad Request", invalid},
      {"GET /oauth/callback?state=abd&code=x HTTP/1.1\r\n", "400 Bad Request", invalid},
      {"GET /oauth/callback?state=ab&code=x HTTP/1.1\r\n", "400 Bad Request", invalid},
      {"GET /oauth/callback?state=abc&code=x&error=y HTTP/1.1\r\n", "400 Bad Request", invalid},
      {"GET /oauth/callback?state=abc HTTP/1.1\r\n", "400 Bad Request", invalid},
      {"GET /oauth/callback?state=abc&code= HTTP/1.1\r\n", "400 Bad Request", invalid},
      {"GET /oauth/callback?state=abc&error= HTTP/1.1\r\n", "400 Bad Request", invalid},
  };
  // One listener serves the whole table, so each refusal also has to leave it running for the next
  // row.
  const auto port = start("abc");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Browser browser(port);
    ASSERT_TRUE(browser.connected());
    browser.send_bytes(c.request);
    // Without a line feed the listener would wait for more input; closing the sending side tells
    // it that none will come.
    if (c.request.back() != '\n') browser.shutdown_write();
    const auto response = browser.read_all();
    EXPECT_EQ(status_of(response), "HTTP/1.1 " + c.status);
    EXPECT_THAT(response, HasSubstr("<p class=\"message\">" + c.message + "</p>"));
    EXPECT_THAT(response, HasSubstr("Sign-in couldn't be completed"));
  }
  EXPECT_TRUE(emitted().empty());
  EXPECT_FALSE(listener_stopped());
  // The listener still takes the real callback afterwards.
  EXPECT_EQ(status_of(exchange(port, "GET " + ok_query + " HTTP/1.1\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(AuthCallbackTest, RequestLineLengthLimitsAndSplitPackets) {
  const auto port = start("abc");
  // A wrong state: a readable line gets the callback refusal, an unreadable one the other.
  const std::string head = "GET /oauth/callback?state=abd&code=";
  const std::string tail = " HTTP/1.1";
  struct Case {
    std::size_t bytes;  // before the line end
    bool crlf;
    bool readable;
  };
  // The limit is 4096 bytes before the line feed, and a carriage return counts towards it: 4095
  // bytes plus CR is still readable, 4096 plus CR is not.
  for (const Case& c :
       {Case{4096, false, true}, Case{4097, false, false}, Case{4095, true, true}, Case{4096, true, false}}) {
    SCOPED_TRACE(std::to_string(c.bytes) + (c.crlf ? " CRLF" : " LF"));
    // The code value fills the line up to the wanted length. The head has 35 bytes and the tail 9,
    // so a line of 4096 needs 4052 characters.
    const std::size_t body = c.bytes - head.size() - tail.size();
    const std::string line = head + std::string(body, 'x') + tail;
    Browser browser(port);
    ASSERT_TRUE(browser.connected());
    browser.send_bytes(line.substr(0, 700));
    // The pause makes it likely that the listener gets the line in two reads and has to join them.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    browser.send_bytes(line.substr(700));
    browser.send_bytes(c.crlf ? "\r\n" : "\n");
    const auto response = browser.read_all();
    EXPECT_EQ(status_of(response), "HTTP/1.1 400 Bad Request");
    // The status is 400 in both cases, so only the message tells whether the line was read.
    EXPECT_THAT(response, HasSubstr(c.readable ? "Authentication callback was invalid." : "Invalid callback."));
  }
}

TEST_F(AuthCallbackTest, SecondStartStopsTheFirst) {
  const auto first = start("one");
  const auto second = start("two");
  EXPECT_NE(first, second);
  // Once the first listener looked at its flag, only the second one answers.
  ASSERT_TRUE(desktop.wait_until([] { return running_auth_callback_listeners() == 1; }));
  Browser old(first);
  // The old port may refuse the connection outright; if it doesn't, the connection has to close
  // without an answer.
  if (old.connected()) {
    old.send_bytes("GET /oauth/callback?state=one&code=x HTTP/1.1\r\n");
    EXPECT_EQ(old.read_all(), "");
  }
  EXPECT_EQ(status_of(exchange(second, "GET /oauth/callback?state=two&code=x HTTP/1.1\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(emitted().size(), 1u);
}

TEST_F(AuthCallbackTest, StopCommandStopsAndIsHarmlessWithoutListener) {
  stop_auth_callback(state);  // nothing running
  const auto port = start("abc");
  stop_auth_callback(state);
  {
    // The block releases the lock before the wait below.
    auto guard = state.current_stop.lock();
    ASSERT_TRUE(guard);
    EXPECT_FALSE(guard->get().has_value());
  }
  ASSERT_TRUE(desktop.wait_until([] { return running_auth_callback_listeners() == 0; }));
  Browser late(port);
  if (late.connected()) {
    late.send_bytes("GET /oauth/callback?state=abc&code=x HTTP/1.1\r\n");
    EXPECT_EQ(late.read_all(), "");
  }
  EXPECT_TRUE(emitted().empty());
}

// True once the listener has answered or closed the connection.
bool heard_back(const Browser& browser) {
  // A zero timeout makes poll return at once. Data and a closed connection both make the
  // descriptor ready, so either one counts as heard.
  pollfd ready{browser.fd(), POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0;
}

TEST_F(AuthCallbackTest, TricklingAndSilentConnectionsEndAtTheirOwnDeadlines) {
  // The silent client runs into the 200 ms receive limit. The trickling one sends a byte every 50
  // ms and so stays within it; the 600 ms connection limit ends that one, after roughly twelve
  // bytes.
  set_auth_callback_limits_for_test(AuthCallbackLimits{.total = std::chrono::seconds(60),
                                                       .receive = std::chrono::milliseconds(200),
                                                       .connection = std::chrono::milliseconds(600),
                                                       .poll = std::chrono::milliseconds(10)});
  const auto port = start("abc");
  Browser silent(port);
  Browser trickling(port);
  ASSERT_TRUE(silent.connected() && trickling.connected());
  // One byte at a time, each well inside the receive limit, never a line feed.
  while (!heard_back(trickling)) {
    trickling.send_bytes("G");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (Browser* browser : {&silent, &trickling}) {
    const auto response = browser->read_all();
    EXPECT_EQ(status_of(response), "HTTP/1.1 400 Bad Request");
    EXPECT_THAT(response, HasSubstr("Invalid callback."));
  }
  // Connections that ran out of time are answered one by one and don't end the listener.
  EXPECT_FALSE(listener_stopped());
  EXPECT_EQ(status_of(exchange(port, "GET /oauth/callback?state=abc&code=x HTTP/1.1\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(emitted().size(), 1u);
}

TEST_F(AuthCallbackTest, TheCallbackIsAnsweredWhileOtherConnectionsIdleOrTrickle) {
  // Deadlines far beyond the test: a listener that reads one connection at a time
  // answers the callback only after the others ended.
  set_auth_callback_limits_for_test(AuthCallbackLimits{.total = std::chrono::seconds(120),
                                                       .receive = std::chrono::seconds(20),
                                                       .connection = std::chrono::seconds(30),
                                                       .poll = std::chrono::milliseconds(10)});
  const auto port = start("abc");
  // A Browser can be neither copied nor moved, so the vector holds pointers.
  std::vector<std::unique_ptr<Browser>> idle;
  for (int i = 0; i < 5; ++i) idle.push_back(std::make_unique<Browser>(port));
  std::atomic<bool> trickling{true};
  // Feeds the first three connections one character at a time from "GET /", over and over and
  // without a line feed; the last two stay silent. Sixty rounds of 100 ms bound the thread to
  // about six seconds, well below the 20-second receive limit.
  std::thread trickle([&] {
    for (std::size_t sent = 0; trickling.load() && sent < 60; ++sent) {
      for (std::size_t i = 0; i < 3; ++i) idle[i]->send_bytes(std::string(1, "GET /"[sent % 5]));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Finished requests beside them are answered while they wait.
  EXPECT_EQ(status_of(exchange(port, "GET /favicon.ico HTTP/1.1\r\n")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_of(exchange(port, "GET /oauth/callback?state=abd&code=x HTTP/1.1\r\n")), "HTTP/1.1 400 Bad Request");
  std::vector<bool> unanswered;
  // Recorded before the valid callback is sent, because that one ends the listener and closes
  // these connections.
  for (const auto& browser : idle) unanswered.push_back(browser->connected() && !heard_back(*browser));
  EXPECT_THAT(unanswered, ::testing::Each(true));
  EXPECT_EQ(status_of(exchange(port, "GET /oauth/callback?state=abc&code=x HTTP/1.1\r\n")), "HTTP/1.1 200 OK");
  trickling = false;
  // The thread uses the idle connections, so it has to end before they are read below.
  trickle.join();
  EXPECT_EQ(emitted().size(), 1u);
  // The listener is done: the others are closed unanswered.
  ASSERT_TRUE(desktop.wait_until([&] { return listener_stopped(); }));
  // An empty reply means closed by the stopping listener; a missed deadline would have brought a
  // 400 page.
  for (const auto& browser : idle) EXPECT_EQ(browser->read_all(), "");
}

TEST_F(AuthCallbackTest, OneConnectionMoreThanTheLimitEndsTheOldest) {
  set_auth_callback_limits_for_test(AuthCallbackLimits{.total = std::chrono::seconds(120),
                                                       .receive = std::chrono::seconds(20),
                                                       .connection = std::chrono::seconds(30),
                                                       .poll = std::chrono::milliseconds(10),
                                                       .connections = 4});
  const auto port = start("abc");
  std::vector<std::unique_ptr<Browser>> silent;
  // Six silent connections and the callback make seven against a limit of four, so three have to
  // go.
  for (int i = 0; i < 6; ++i) silent.push_back(std::make_unique<Browser>(port));
  // The callback's own connection makes room too.
  const auto response = exchange(port, "GET /oauth/callback?state=abc&code=x HTTP/1.1\r\n");
  EXPECT_EQ(status_of(response), "HTTP/1.1 200 OK");
  for (std::size_t i = 0; i < silent.size(); ++i) {
    SCOPED_TRACE(i);
    const auto answer = silent[i]->read_all();
    // The oldest three, 0 to 2, are ended with a 400 page to make room. Numbers 3 to 5 still hold
    // their places beside the callback.
    if (i < 3) {
      EXPECT_EQ(status_of(answer), "HTTP/1.1 400 Bad Request");
      EXPECT_THAT(answer, HasSubstr("Invalid callback."));
    } else {
      EXPECT_EQ(answer, "");  // still waiting when the listener stopped
    }
  }
  EXPECT_EQ(emitted().size(), 1u);
}

TEST_F(AuthCallbackTest, TimeoutIsRecordedWithTheCounters) {
  // The total limit has to leave time for both requests below and still run out soon, as the test
  // waits for it.
  set_auth_callback_limits_for_test(AuthCallbackLimits{.total = std::chrono::milliseconds(2000),
                                                       .receive = std::chrono::milliseconds(200),
                                                       .connection = std::chrono::milliseconds(400),
                                                       .poll = std::chrono::milliseconds(10)});
  const auto port = start("abc");
  (void)exchange(port, "GET /oauth/callback?state=zzz&code=x HTTP/1.1\r\n");
  (void)exchange(port, "GET /favicon.ico HTTP/1.1\r\n");
  ASSERT_TRUE(desktop.wait_until([&] { return reports->reported_operation("session.auth-callback-timeout"); }));
  for (const auto& event : reports->events()) {
    auto it = event.tags.find("shell.operation");
    // Other events may have been recorded too, so only the timeout's own event is examined.
    if (it == event.tags.end() || it->second != "session.auth-callback-timeout") continue;
    EXPECT_EQ(event.message.value_or(""), "The login callback never completed");
    EXPECT_EQ(event.extras.at("accepted"), "2");
    // Both requests count as accepted, but the 404 for the icon is not counted as refused and
    // doesn't replace the last rejection.
    EXPECT_EQ(event.extras.at("refused"), "1");
    EXPECT_EQ(event.extras.at("last_rejection"), "state-mismatch");
  }
  // The listener reports the timeout, then marks itself stopped.
  EXPECT_TRUE(desktop.wait_until([&] { return listener_stopped(); }));
}

TEST(AuthCallbackPage, EscapesTheMessageAndSetsTheLength) {
  // The ampersands of the inserted entities must not be escaped again: the quote becomes &quot;
  // and not &amp;quot;.
  EXPECT_EQ(escape_html("<a href=\"x\">&'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;");
  const auto response = auth_callback_response("404 Not Found", "Not found.");
  const auto split = response.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  // Two more characters keep the line end of the last header, so each header can be matched
  // together with its line end.
  const auto head = response.substr(0, split + 2);
  EXPECT_THAT(head, HasSubstr("Content-Type: text/html; charset=utf-8\r\n"));
  // The body starts four characters after the split, past the line end and the blank line, and the
  // declared length has to count exactly what follows.
  EXPECT_THAT(head, HasSubstr("Content-Length: " + std::to_string(response.size() - split - 4) + "\r\n"));
  EXPECT_THAT(head, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(response, HasSubstr("<title>Tessaran Desktop</title>"));
}

}  // namespace
}  // namespace tessaran::session
