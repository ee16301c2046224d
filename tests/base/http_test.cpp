/*
 * Runs an HTTP client against servers on the local machine and checks what goes out on the wire,
 * what comes back and how a failure is reported. In the fixture tests a server exists first and
 * installs its client settings, then the test registers routes, builds a client and sends through
 * `send` or `stream`. A call yields either a value or an error, so a test asserts which one it
 * holds before reading it. The server also records requests, and those records prove the negative
 * cases: a refused redirect or header must leave no trace there. Test settings are set through a
 * free function instead of the client's configuration, so a test that swaps them does so before
 * building the client meant to use them.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/http/redirect_hosts.h"
#include "https_server.h"
#include "temp_home.h"

namespace tessaran {
namespace {

using ::testing::HasSubstr;
using testing::Reply;
using testing::StandInServer;
using ::testing::StartsWith;

using namespace std::chrono_literals;

// Hands back a client by value. The error text is streamed only when the check fails, so error()
// is not called on a result that holds a client. Tests that expect a configuration to be refused
// call Client::build themselves.
http::Client make_client(http::ClientConfig config = {}) {
  auto client = http::Client::build(std::move(config));
  EXPECT_TRUE(client.has_value()) << client.error().text();
  return *client;
}

// Leaves the method at its default, which the server's GET routes answer. Tests of other methods
// overwrite it, and add headers or a body, on the returned request.
http::Request get(std::string url) {
  http::Request request;
  request.url = std::move(url);
  return request;
}

// GoogleTest constructs a new fixture object for each test, so a test starts with its own server
// and its counts of recorded requests begin at zero.
class HttpClientTest : public ::testing::Test {
 protected:
  // The server member is fully constructed before this body runs, so its settings can be installed
  // here. Clients built later in the test body then find the test host names and accept the test
  // CA.
  HttpClientTest() { server.install_client_settings(); }
  StandInServer server;
};

TEST_F(HttpClientTest, TalksTlsToNamedHostsWithTheTestCaAndSendsHeadersInOrder) {
  server.route("GET", "/hello", Reply::text(200, "hi there"));
  http::ClientConfig config;
  config.user_agent = "TessaranDesktop/1.5.0";
  config.default_headers.add("Accept", "application/json");
  auto client = make_client(config);

  // The query is part of what the server must receive: the recorded target below includes it,
  // although error texts leave it out.
  http::Request request = get(server.url("api.tessaran.test", "/hello?token=secret"));
  request.headers.add("Cookie", "a=1");
  request.headers.add("X-Folder-Reference", "abc");
  auto response = client.send(request);

  ASSERT_TRUE(response) << response.error().describe();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hi there");
  EXPECT_EQ(response->headers.get("content-type"), "text/plain");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/hello?token=secret");
  // The URL names no port, so Host is the bare name, even though the server listens on a local
  // port of its own.
  EXPECT_EQ(seen[0].header("Host"), "api.tessaran.test");
  EXPECT_EQ(seen[0].header("User-Agent"), "TessaranDesktop/1.5.0");
  EXPECT_EQ(seen[0].header("Cookie"), "a=1");
  EXPECT_EQ(seen[0].header("X-Folder-Reference"), "abc");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
}

// httplib drops empty header values and reorders fields, so the wire form is read here.
TEST(HttpWire, HeadersGoOutInOrderAndEmptyValuesAreKept) {
  // Both variables are declared outside the block because they outlive it: the port goes into the
  // request URL, and the thread is joined after the exchange.
  std::uint16_t port = 0;
  std::thread server;
  // Written by the server thread and read here only after join(), which is what makes the
  // unsynchronised access correct.
  std::string head;
  {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // Value initialisation leaves sin_port at zero, so bind() picks a free port; getsockname()
    // then reads back which one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening starts before the thread does, so a client that connects before accept() runs is
    // queued instead of refused.
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    // The listener is captured by value because its variable ends with this block, while the head
    // lives on past the join and can be taken by reference.
    server = std::thread([listener, &head] {
      int connection = ::accept(listener, nullptr, nullptr);
      char buffer[4096];
      // A request head may arrive split over several reads, even in the middle of the blank line,
      // so the search covers the whole text gathered so far.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        // Zero means the client closed and a negative value means an error. Leaving the loop in
        // both cases keeps the thread from hanging the join.
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      // A 204 has no body, so the blank line completes the answer without a Content-Length. The
      // array's size includes its terminating NUL, hence the minus one when sending.
      const char answer[] = "HTTP/1.1 204 No Content\r\n\r\n";
      ::send(connection, answer, sizeof answer - 1, MSG_NOSIGNAL);
      ::close(connection);
      ::close(listener);
    });
  }
  http::ClientConfig config;
  config.user_agent = "TessaranDesktop/1.5.0";
  config.default_headers.add("Accept", "application/json");
  http::Request request = get("http://127.0.0.1:" + std::to_string(port) + "/x");
  // An empty value must still produce a header line; it is not the same as leaving the header out.
  request.headers.add("Cookie", "");
  request.headers.add("Referer", "https://app.tessaran.test/app");
  request.headers.add("X-Folder-Reference", "abc");
  auto response = make_client(config).send(request);
  // The join comes before the first fatal assertion: an early return with the thread still
  // joinable would end the process, and the head may be read only once the thread is done.
  server.join();
  ASSERT_TRUE(response) << response.error().describe();
  EXPECT_EQ(response->status, 204);
  auto accept = head.find("Accept: application/json\r\n");
  // An empty value goes out as the name and colon followed at once by the line end, with no space
  // between.
  auto cookie = head.find("Cookie:\r\n");
  auto referer = head.find("Referer: https://app.tessaran.test/app\r\n");
  auto extra = head.find("X-Folder-Reference: abc\r\n");
  // A hard stop that prints the whole head, because the comparisons below need a real position for
  // Cookie. A missing Accept gives npos, the largest value, and so fails the first comparison.
  ASSERT_NE(cookie, std::string::npos) << head;
  EXPECT_LT(accept, cookie);
  EXPECT_LT(cookie, referer);
  EXPECT_LT(referer, extra);
  // Only the presence of User-Agent is checked; its place among the other headers is left open.
  EXPECT_NE(head.find("User-Agent: TessaranDesktop/1.5.0\r\n"), std::string::npos);
}

TEST_F(HttpClientTest, RefusesTheServerWithoutTheTestCaUnlessVerificationIsOff) {
  server.route("GET", "/x", Reply::text(200, "ok"));
  // Starts from the server's own settings and clears just the CA, so the host name still leads to
  // the server and the failure can come only from the missing trust.
  http::TestSettings routes_only = server.client_settings();
  routes_only.extra_ca_pem.clear();
  http::set_test_settings_for_test(routes_only);

  auto refused = make_client().send(get(server.url("api.tessaran.test", "/x")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), http::ErrorKind::Tls);
  EXPECT_THAT(refused.error().message(), StartsWith("the server's certificate could not be verified"));

  http::ClientConfig insecure;
  // The settings without the CA are still installed, so this flag is the one difference between
  // the refused and the accepted request.
  insecure.verify_tls = false;
  auto accepted = make_client(insecure).send(get(server.url("api.tessaran.test", "/x")));
  ASSERT_TRUE(accepted) << accepted.error().describe();
  EXPECT_EQ(accepted->body, "ok");
}

TEST_F(HttpClientTest, HttpsOnlyRefusesPlainHttpBeforeConnectingAndOnRedirect) {
  // A second server that speaks plain HTTP. Its record of requests stays empty until the last
  // step, which shows that both refusals happened before anything was sent to it.
  StandInServer plain(StandInServer::Mode::PlainHttp);
  plain.route("GET", "/x", Reply::text(200, "plain"));
  server.route("GET", "/to-plain", Reply::redirect(302, plain.loopback_url("/x")));
  http::ClientConfig config;
  config.https_only = true;
  // The predicate accepts any URL and the limit of 5 is well above the single hop used, so the
  // refusal below comes from https_only and not from the redirect policy.
  config.redirect = http::redirect_within(5, [](const Url&) { return true; });
  auto client = make_client(config);

  auto direct = client.send(get(plain.loopback_url("/x")));
  ASSERT_FALSE(direct);
  // The same rule reports two kinds: Request when the caller's own URL is plain, and Redirect when
  // a server sent the client there.
  EXPECT_EQ(direct.error().kind(), http::ErrorKind::Request);
  EXPECT_EQ(direct.error().message(), "plain http URL refused: https only");

  auto redirected = client.send(get(server.url("api.tessaran.test", "/to-plain")));
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().kind(), http::ErrorKind::Redirect);
  EXPECT_EQ(plain.requests().size(), 0u);

  // Without https-only the same plain URL is fine.
  auto allowed = make_client().send(get(plain.loopback_url("/x")));
  ASSERT_TRUE(allowed) << allowed.error().describe();
  EXPECT_EQ(allowed->body, "plain");
}

// With no redirect policy configured, a 302 is an ordinary successful answer: status and Location
// reach the caller, and the single recorded request shows that the target was not fetched.
TEST_F(HttpClientTest, RedirectsComeBackUnchangedByDefault) {
  server.route("GET", "/moved", Reply::redirect(302, "/elsewhere"));
  auto response = make_client().send(get(server.url("api.tessaran.test", "/moved")));
  ASSERT_TRUE(response) << response.error().describe();
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->headers.get("Location"), "/elsewhere");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, EachRedirectHopIsCheckedAndCredentialsStayWithTheirOrigin) {
  // The chain has one hop within the origin, given as a relative Location, and one to another
  // host. Both names lead to the same server, so its record holds the whole chain /a, /b, /c in
  // order.
  server.route("GET", "/a", Reply::redirect(301, "/b"));
  server.route("GET", "/b", Reply::redirect(307, "https://cdn.tessaran.test/c"));
  server.route("GET", "/c", Reply::text(200, "arrived"));
  std::vector<http::RedirectAttempt> attempts;
  http::ClientConfig config;
  // The policy is asked once per redirect, before the next request, and gets the status, the
  // resolved target and the URLs visited so far. Recording the attempts here lets the test check
  // all three.
  config.redirect = http::RedirectPolicy::custom([&](const http::RedirectAttempt& attempt) {
    attempts.push_back(attempt);
    return http::RedirectDecision::follow();
  });
  http::Request request = get(server.url("api.tessaran.test", "/a"));
  request.headers.add("Cookie", "QX_REFRESH=1");
  request.headers.add("Accept", "text/plain");

  auto response = make_client(config).send(request);

  ASSERT_TRUE(response) << response.error().describe();
  EXPECT_EQ(response->body, "arrived");
  EXPECT_EQ(response->url, "https://cdn.tessaran.test/c");
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].status, 301);
  // The policy sees an absolute URL: the Location "/b" has already been resolved against the URL
  // that answered with it.
  EXPECT_EQ(attempts[0].next_url, "https://api.tessaran.test/b");
  EXPECT_THAT(attempts[0].previous, ::testing::ElementsAre("https://api.tessaran.test/a"));
  EXPECT_EQ(attempts[1].next_url, "https://cdn.tessaran.test/c");
  // The list of earlier URLs grows by one per hop: only /a at the first redirect, then /a and /b
  // at the second.
  EXPECT_EQ(attempts[1].previous.size(), 2u);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].header("Cookie"), "QX_REFRESH=1") << "same origin keeps the cookie";
  EXPECT_EQ(seen[2].header("Host"), "cdn.tessaran.test");
  EXPECT_FALSE(seen[2].header("Cookie")) << "another host never gets the cookie";
  // The change of host removes the Cookie but not the harmless Accept, so headers are filtered one
  // by one and not dropped as a group.
  EXPECT_EQ(seen[2].header("Accept"), "text/plain");
}

TEST_F(HttpClientTest, LimitedPolicyFollowsThreeRedirectsAndRefusesTheFourth) {
  // Builds the chain /r0, /r1, /r2, /r3, /r4, in which only /r4 gives a final answer. With a limit
  // of 3, starting at /r1 takes exactly three redirects and arrives, while starting at /r0 needs a
  // fourth and fails.
  for (int i = 0; i < 4; ++i) {
    server.route("GET", "/r" + std::to_string(i), Reply::redirect(302, "/r" + std::to_string(i + 1)));
  }
  server.route("GET", "/r4", Reply::text(200, "end"));
  http::ClientConfig config;
  config.redirect = http::redirect_within(3, [](const Url&) { return true; });
  auto client = make_client(config);

  struct Case {
    const char* start;
    bool ok;
  };
  for (const Case& c : {Case{"/r1", true}, Case{"/r0", false}}) {
    SCOPED_TRACE(c.start);
    // The count checked below must cover this case alone, without the requests of the case before
    // it.
    server.clear_requests();
    auto response = client.send(get(server.url("api.tessaran.test", c.start)));
    if (c.ok) {
      ASSERT_TRUE(response) << response.error().describe();
      EXPECT_EQ(response->body, "end");
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().kind(), http::ErrorKind::Redirect);
      EXPECT_EQ(response.error().message(), "too many redirects");
      // The four requests are /r0 to /r3. The redirect that /r3 answers with is the fourth, so /r4
      // is not asked for.
      EXPECT_EQ(server.requests().size(), 4u) << "the fourth redirect target is never fetched";
    }
  }
}

TEST_F(HttpClientTest, PolicyRefusalEndsTheRequestWithItsReasonBeforeTheTargetIsFetched) {
  server.route("GET", "/go", Reply::redirect(302, "https://other.tessaran.test/evil"));
  http::ClientConfig config;
  // The policy decides on the target alone. The text given to refuse() becomes the error's message
  // word for word, which lets a caller tell its own refusal from the client's "too many
  // redirects".
  config.redirect = http::RedirectPolicy::custom([](const http::RedirectAttempt& attempt) {
    if (attempt.next_url.find("cdn.tessaran.test") != std::string::npos) return http::RedirectDecision::follow();
    return http::RedirectDecision::refuse("redirect to a host outside the download allowlist");
  });
  auto response = make_client(config).send(get(server.url("api.tessaran.test", "/go")));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), http::ErrorKind::Redirect);
  EXPECT_EQ(response.error().message(), "redirect to a host outside the download allowlist");
  // The one recorded request is /go itself.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, RedirectsAfterPostFollowTheirStatusRules) {
  server.route("POST", "/see-other", Reply::redirect(303, "/result"));
  server.route("POST", "/temporary", Reply::redirect(307, "/again"));
  server.route("GET", "/result", Reply::text(200, "got"));
  // Echoes the body it receives, so the answer itself shows whether the redirected POST carried
  // its payload.
  server.route("POST", "/again", [](const testing::RecordedRequest& r) { return Reply::text(200, r.body); });
  http::ClientConfig config;
  config.redirect = http::redirect_within(3, [](const Url&) { return true; });
  auto client = make_client(config);

  http::Request post = get(server.url("api.tessaran.test", "/see-other"));
  post.method = "POST";
  post.body = std::string("payload");
  post.headers.add("Content-Type", "application/json");
  auto see_other = client.send(post);
  ASSERT_TRUE(see_other) << see_other.error().describe();
  EXPECT_EQ(see_other->body, "got");
  // The last recorded request is the one for /result: a 303 turns the POST into a GET.
  EXPECT_EQ(server.requests().back().method, "GET");
  // The body is gone after the switch to GET, so the header that described it must go too.
  EXPECT_FALSE(server.requests().back().header("Content-Type"));

  // The same request is sent again with only its URL changed; method, body and Content-Type are
  // still those set above. A 307 has to keep them.
  post.url = server.url("api.tessaran.test", "/temporary");
  auto temporary = client.send(post);
  ASSERT_TRUE(temporary) << temporary.error().describe();
  EXPECT_EQ(temporary->body, "payload") << "307 sends the same body again";
}

TEST_F(HttpClientTest, ABodyShorterThanItsDeclaredLengthIsAnError) {
  std::string body(10000, 'x');
  // The answer announces 10000 bytes but ends after 1000. The second route sends pieces of 400
  // bytes with pauses and ends at 1200, so the cut also comes when data has been arriving over
  // several reads.
  server.route("GET", "/cut", Reply::text(200, body).truncated_after(1000));
  server.route("GET", "/slow-cut", Reply::text(200, body).slowly(400, 20ms).truncated_after(1200));
  auto client = make_client();
  for (const char* path : {"/cut", "/slow-cut"}) {
    SCOPED_TRACE(path);
    // Each path is requested twice, once collected into a string and once streamed, because both
    // ways have to notice the missing bytes.
    auto collected = client.send(get(server.url("api.tessaran.test", path)));
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error().kind(), http::ErrorKind::Body);

    std::size_t streamed = 0;
    http::StreamHandlers handlers;
    handlers.on_data = [&](std::string_view piece) {
      streamed += piece.size();
      return true;
    };
    auto head = client.stream(get(server.url("api.tessaran.test", path)), handlers);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind(), http::ErrorKind::Body);
    // A sink may have been given some bytes before the error arrives, so data already received
    // says nothing about completeness; only a successful result does.
    EXPECT_LT(streamed, body.size());
  }
}

TEST_F(HttpClientTest, TimeLimitsEndStalledExchanges) {
  server.route("GET", "/hang", Reply::hung());
  // Half of the 100 bytes come at once and the rest after 30 s, far beyond the 3 s idle limit used
  // with this route.
  server.route("GET", "/stall", Reply::text(200, std::string(100, 'y')).slowly(50, 30s));
  // Twenty pieces, 100 ms apart, take about 2 s. That overruns the total limit of 500 ms, yet no
  // single gap comes near the 1 s idle limit, so the route serves both the failing "total" case
  // and the passing request at the end.
  server.route("GET", "/trickle", Reply::text(200, std::string(2000, 'z')).slowly(100, 100ms));
  testing::StalledListener stalled;

  // The during_body flag tells whether the answer's head was already in when time ran out, so a
  // caller can separate a server that never answered from a transfer that stopped midway.
  struct Case {
    const char* name;
    std::string url;
    http::ClientConfig config;
    std::string message;
    bool during_body;
  };
  http::ClientConfig connect;
  connect.connect_timeout = 300ms;
  http::ClientConfig idle;
  idle.read_timeout = 1s;
  // The head must be in before the idle limit ends for the stall to count as the body's;
  // a slow sanitizer build can take a second to get the head out.
  http::ClientConfig idle_after_head;
  idle_after_head.read_timeout = 3s;
  http::ClientConfig total;
  total.total_timeout = 500ms;
  // The messages name the limit that was hit and its length: limits of whole seconds appear in s,
  // the shorter ones in ms.
  std::vector<Case> cases = {
      {"connect", "http://127.0.0.1:" + std::to_string(stalled.port()) + "/", connect,
       "could not connect within 300 ms", false},
      {"no head", server.url("api.tessaran.test", "/hang"), idle, "no data received for 1 s", false},
      {"stalled body", server.url("api.tessaran.test", "/stall"), idle_after_head, "no data received for 3 s", true},
      {"total", server.url("api.tessaran.test", "/trickle"), total, "the request did not finish within 500 ms", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Limits belong to the client's configuration, so each case builds a client of its own.
    auto response = make_client(c.config).send(get(c.url));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind(), http::ErrorKind::Timeout) << response.error().describe();
    EXPECT_EQ(response.error().message(), c.message);
    EXPECT_EQ(response.error().during_body(), c.during_body);
  }

  // A body that keeps coming is never cut by the idle limit.
  auto trickle = make_client(idle).send(get(server.url("api.tessaran.test", "/trickle")));
  ASSERT_TRUE(trickle) << trickle.error().describe();
  EXPECT_EQ(trickle->body.size(), 2000u);
}

TEST_F(HttpClientTest, ProxiesAreExplicitAndChosenByScheme) {
  StandInServer http_proxy(StandInServer::Mode::PlainHttp);
  // Echoing the target shows the form of the request line: a proxy for plain HTTP must be sent the
  // absolute URL, not just the path.
  http_proxy.fallback([](const testing::RecordedRequest& r) { return Reply::text(200, "via proxy " + r.target); });
  // Maps the host and port named in a tunnel request to a local port. A target that is not in the
  // map is refused with 403, as the third request below relies on.
  testing::TunnelProxy https_proxy({{"api.tessaran.test:443", server.port()}});
  server.route("GET", "/x", Reply::text(200, "through the tunnel"));
  // The proxy resolves names, as a real one does; the client only trusts the test CA.
  http::TestSettings ca_only;
  // These settings carry no routes for host names, so a request can reach the server only if the
  // proxy does the mapping.
  ca_only.extra_ca_pem = server.ca().ca_pem();
  http::set_test_settings_for_test(ca_only);

  http::ClientConfig config;
  config.proxy.http = http_proxy.loopback_url("");
  config.proxy.https = "127.0.0.1:" + std::to_string(https_proxy.port());  // no scheme: http assumed
  auto client = make_client(config);

  auto plain = client.send(get("http://downloads.tessaran.test/file?x=1"));
  ASSERT_TRUE(plain) << plain.error().describe();
  EXPECT_EQ(plain->body, "via proxy http://downloads.tessaran.test/file?x=1");

  auto tunnelled = client.send(get("https://api.tessaran.test/x"));
  ASSERT_TRUE(tunnelled) << tunnelled.error().describe();
  // The TLS session runs through the tunnel to the server itself, and its certificate is still
  // checked against the test CA.
  EXPECT_EQ(tunnelled->body, "through the tunnel");

  auto refused = client.send(get("https://downloads.tessaran.test/x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), http::ErrorKind::Connect);
  EXPECT_EQ(refused.error().message(), "the proxy refused the tunnel (403 Forbidden)");
  // The tunnel proxy records targets it refuses as well as those it connects. The plain request is
  // absent here, which shows that it went to the other proxy.
  EXPECT_THAT(https_proxy.targets(), ::testing::ElementsAre("api.tessaran.test:443", "downloads.tessaran.test:443"));
  EXPECT_EQ(http_proxy.requests().size(), 1u);

  // Without proxy settings the environment's proxy is ignored.
  server.install_client_settings();
  ::setenv("HTTPS_PROXY", https_proxy.url().c_str(), 1);
  ::setenv("https_proxy", https_proxy.url().c_str(), 1);
  // The server's routes are back in place, so a direct connection can work. The request runs while
  // the variables are set, and they are removed before the next fatal assertion, whose early
  // return would otherwise leave them set for later tests.
  auto direct = make_client().send(get(server.url("api.tessaran.test", "/x")));
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("https_proxy");
  ASSERT_TRUE(direct) << direct.error().describe();
  // Still the two targets from before: this request did not pass through the proxy named in the
  // environment.
  EXPECT_EQ(https_proxy.targets().size(), 2u);
}

TEST_F(HttpClientTest, InvalidHeadersAndSettingsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::string header;
    std::string value;
    std::string message;
  };
  // The NUL case gives the string's length explicitly, since the literal would otherwise end at
  // the NUL and become a valid "a". A bad value is reported with its header's name, while a bad
  // name is reported without being repeated.
  const std::vector<Case> cases = {
      {"CRLF in value", "X-A", "1\r\nX-Injected: 1", "invalid value for header X-A"},
      {"LF in value", "X-A", "1\nX", "invalid value for header X-A"},
      {"NUL in value", "X-A", std::string("a\0b", 3), "invalid value for header X-A"},
      {"space in name", "X A", "1", "invalid header name"},
      {"colon in name", "X:A", "1", "invalid header name"},
      {"empty name", "", "1", "invalid header name"},
      {"framing", "Content-Length", "5", "header Content-Length is written by the client itself"},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request = get(server.url("api.tessaran.test", "/x"));
    request.headers.add(c.header, c.value);
    auto response = client.send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind(), http::ErrorKind::Builder);
    EXPECT_EQ(response.error().message(), c.message);
  }
  // Sending nothing is the point: a line break in a value would otherwise let it add header lines
  // of its own to the request.
  EXPECT_EQ(server.requests().size(), 0u);

  http::ClientConfig bad_agent;
  bad_agent.user_agent = "Agent\r\nX: 1";
  // Calls build directly because make_client expects success. The user agent belongs to the
  // configuration, so it is refused here, before any request exists.
  auto built = http::Client::build(bad_agent);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text(), "builder error: invalid user agent");
  http::ClientConfig bad_proxy;
  bad_proxy.proxy.http = "ftp://127.0.0.1:1";
  EXPECT_FALSE(http::Client::build(bad_proxy));
}

TEST_F(HttpClientTest, StreamsTheBodyToASinkThatCanStopIt) {
  // One MiB is large enough to reach the sink in more than one piece, which the early stop below
  // depends on.
  std::string body(1 << 20, 'b');
  server.route("GET", "/big", Reply::text(200, body));
  auto client = make_client();

  // Keeps one entry per call, so the comparison with a single 200 also shows that the head was
  // delivered exactly once.
  std::vector<int> heads;
  std::string received;
  http::StreamHandlers all;
  all.on_head = [&](const http::ResponseHead& head) {
    heads.push_back(head.status);
    EXPECT_TRUE(received.empty()) << "the head comes before any body byte";
    return true;
  };
  all.on_data = [&](std::string_view piece) {
    received.append(piece);
    return true;
  };
  auto complete = client.stream(get(server.url("api.tessaran.test", "/big")), all);
  ASSERT_TRUE(complete) << complete.error().describe();
  EXPECT_EQ(complete->status, 200);
  EXPECT_THAT(heads, ::testing::ElementsAre(200));
  EXPECT_EQ(received, body);

  std::size_t pieces = 0;
  http::StreamHandlers stop_early;
  // Returns true for the first piece (1 < 2) and false for the second (2 < 2). A final count of
  // exactly 2 shows that the sink is not called again after it has said stop.
  stop_early.on_data = [&](std::string_view) { return ++pieces < 2; };
  auto stopped = client.stream(get(server.url("api.tessaran.test", "/big")), stop_early);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), http::ErrorKind::Aborted);
  EXPECT_EQ(pieces, 2u);

  http::StreamHandlers refuse_head;
  refuse_head.on_head = [](const http::ResponseHead&) { return false; };
  // Refusing the head must end the exchange before the body sink is used, so any call here is a
  // failure in itself.
  refuse_head.on_data = [](std::string_view) -> bool {
    ADD_FAILURE() << "no body after a refused head";
    return false;
  };
  auto refused = client.stream(get(server.url("api.tessaran.test", "/big")), refuse_head);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), http::ErrorKind::Aborted);

  http::Request capped = get(server.url("api.tessaran.test", "/big"));
  // The cap is far below the 1048576 bytes on offer. Going over it is an error of kind Body; the
  // caller does not get a shortened body that looks complete.
  capped.max_body_bytes = 1000;
  auto too_big = client.send(capped);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind(), http::ErrorKind::Body);

  http::Request cancelled = get(server.url("api.tessaran.test", "/big"));
  // Returning false cancels the request. This lets it run while nothing has been downloaded and
  // stops it at the first report of received bytes.
  cancelled.on_progress = [](const http::Progress& p) { return p.downloaded == 0; };
  // Sixteen pieces of 64 KiB, 50 ms apart, stretch the download to most of a second, so progress
  // is reported while it is still running. It is set up only now, so the earlier downloads are not
  // slowed.
  server.script("GET", "/big", Reply::text(200, body).slowly(65536, 50ms));
  auto cancel = client.send(cancelled);
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().kind(), http::ErrorKind::Aborted);
  EXPECT_EQ(cancel.error().message(), "cancelled");
}

// A handler that throws never unwinds through curl: the exchange ends with an error that
// carries its text, and the client's pooled handle serves the next exchange.
TEST_F(HttpClientTest, AHandlerThatThrowsEndsTheExchangeWithItsError) {
  server.route("GET", "/big", Reply::text(200, std::string(1 << 20, 'b')));
  server.fallback([](const testing::RecordedRequest& r) { return Reply::text(201, r.body); });
  auto client = make_client();
  auto thrower = [] { throw std::runtime_error("handler broke"); };
  // Holds one place where caller code can throw. Each block below fills in a different callback
  // and leaves the others empty, so the expected message identifies the callback that failed.
  struct Case {
    const char* name;
    http::Request request;
    http::StreamHandlers handlers;
    http::ErrorKind kind;
    std::string message;
  };
  std::vector<Case> cases;
  {
    Case c{"head",
           get(server.url("api.tessaran.test", "/big")),
           {},
           http::ErrorKind::Aborted,
           "handling the answer's head failed: handler broke"};
    c.handlers.on_head = [&](const http::ResponseHead&) -> bool {
      thrower();
      return true;
    };
    cases.push_back(std::move(c));
  }
  {
    Case c{"data",
           get(server.url("api.tessaran.test", "/big")),
           {},
           http::ErrorKind::Aborted,
           "the body sink failed: handler broke"};
    c.handlers.on_data = [&](std::string_view) -> bool {
      thrower();
      return true;
    };
    cases.push_back(std::move(c));
  }
  {
    Case c{"progress",
           get(server.url("api.tessaran.test", "/big")),
           {},
           http::ErrorKind::Aborted,
           "the progress callback failed: handler broke"};
    c.request.on_progress = [&](const http::Progress&) -> bool {
      thrower();
      return true;
    };
    cases.push_back(std::move(c));
  }
  {
    // The only case with kind Request instead of Aborted: the failure lies in producing what is to
    // be sent, not in handling the answer.
    Case c{"request body",
           get(server.url("api.tessaran.test", "/up")),
           {},
           http::ErrorKind::Request,
           "could not read the request body: handler broke"};
    c.request.method = "PUT";
    // Captured by value in a mutable lambda, so the count lives inside the callback. A reference
    // would dangle, since this variable ends with the block and the callback runs later.
    std::size_t reads = 0;
    c.request.body = http::StreamBody{
        1 << 20, [&, reads](char* buffer, std::size_t size) mutable -> tl::expected<std::size_t, std::string> {
          // Throwing at the third read means that two buffers have already been handed over, so
          // the upload breaks off midway and not at its start.
          if (++reads == 3) thrower();
          std::fill_n(buffer, size, 'u');
          return size;
        }};
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = client.stream(c.request, c.handlers);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), c.kind);
    EXPECT_EQ(failed.error().message(), c.message);
    // Sent through the same client right after the failure. A complete 1 MiB answer shows that
    // neither the broken transfer nor its throwing callback affects the next exchange.
    auto after = client.send(get(server.url("api.tessaran.test", "/big")));
    ASSERT_TRUE(after) << after.error().describe();
    EXPECT_EQ(after->body.size(), 1u << 20);
  }
}

TEST_F(HttpClientTest, UploadsBytesFilesAndStreamsWithTheirLength) {
  server.fallback([](const testing::RecordedRequest& r) { return Reply::text(201, r.body); });
  testing::TempDir dir;
  auto path = dir.path() / "upload.bin";
  std::string file_content(300000, 'f');
  // The stream is a temporary, so it is destroyed at the end of this statement, which flushes and
  // closes the file before it is uploaded.
  std::ofstream(path, std::ios::binary) << file_content;
  auto client = make_client();

  struct Case {
    const char* method;
    http::Body body;
    std::string expected;
  };
  std::string streamed(5000, 's');
  // Captured by reference and never reset, so this stream can be read through only once; the list
  // below uses it in a single case.
  std::size_t offset = 0;
  http::StreamBody stream{streamed.size(),
                          [&](char* buffer, std::size_t size) -> tl::expected<std::size_t, std::string> {
                            // Hands out the smaller of the buffer's size and what is left. With a
                            // buffer of 4096 bytes the 5000 bytes would go out as 4096 and then
                            // 904; once the offset reaches the end, the result is 0.
                            std::size_t n = std::min(size, streamed.size() - offset);
                            std::copy_n(streamed.data() + offset, n, buffer);
                            offset += n;
                            return n;
                          }};
  std::vector<Case> cases;
  cases.push_back({"PUT", std::string("bytes"), "bytes"});
  cases.push_back({"POST", http::FileBody{path}, file_content});
  cases.push_back({"PATCH", stream, streamed});
  // A POST without a body must still state a length of 0, which the Content-Length check below
  // covers.
  cases.push_back({"POST", std::monostate{}, ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    http::Request request = get(server.url("api.tessaran.test", "/up"));
    request.method = c.method;
    request.body = c.body;
    auto response = client.send(request);
    ASSERT_TRUE(response) << response.error().describe();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body.size(), c.expected.size());
    // Compares inside EXPECT_TRUE so that a mismatch does not print 300000 characters; the size
    // check above gives the useful hint.
    EXPECT_TRUE(response->body == c.expected);
    auto seen = server.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(c.expected.size()));
    // libcurl can add "Expect: 100-continue" to larger uploads and then waits for the server's
    // go-ahead, so the header's absence is checked for each kind of body.
    EXPECT_FALSE(seen.header("Expect"));
  }

  http::Request missing = get(server.url("api.tessaran.test", "/up"));
  missing.method = "PUT";
  // The path is not checked when the request is put together; the missing file comes to light in
  // send() as an error of kind Request.
  missing.body = http::FileBody{dir.path() / "absent"};
  auto failed = client.send(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), http::ErrorKind::Request);
}

TEST_F(HttpClientTest, StatusAnswersAndRangesReachTheCaller) {
  server.route("GET", "/limited", Reply::too_many_requests("30"));
  // The handler supplies all ten digits either way and only chooses the status. The server cuts
  // out the range: "bytes=4-" leaves "456789", described as bytes 4-9 of 10.
  server.route("GET", "/file", [](const testing::RecordedRequest& r) {
    return Reply::text(r.header("Range") ? 206 : 200, "0123456789");
  });
  auto client = make_client();

  auto limited = client.send(get(server.url("api.tessaran.test", "/limited?key=secret")));
  // A 429 is a successful exchange as far as send() is concerned. It becomes an error only when
  // the caller passes the head to error_for_status.
  ASSERT_TRUE(limited) << limited.error().describe();
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->headers.get("Retry-After"), "30");
  // As the downloads read it: from the answer's head.
  auto error = http::error_for_status(http::ResponseHead{limited->status, limited->headers, limited->url});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), http::ErrorKind::Status);
  EXPECT_EQ(error->status(), 429);
  // text() leaves the URL out, while describe() adds it without the query, so the key sent above
  // appears in neither.
  EXPECT_EQ(error->text(), "status error: HTTP status client error (429 Too Many Requests)");
  EXPECT_EQ(error->describe(),
            "status error for url (https://api.tessaran.test/limited): HTTP status client error (429 Too Many "
            "Requests)");

  http::Request ranged = get(server.url("api.tessaran.test", "/file"));
  ranged.headers.add("Range", "bytes=4-");
  auto partial = client.send(ranged);
  ASSERT_TRUE(partial) << partial.error().describe();
  EXPECT_EQ(partial->status, 206);
  EXPECT_EQ(partial->body, "456789");
  EXPECT_EQ(partial->headers.get("Content-Range"), "bytes 4-9/10");
}

// Eight threads send `per_thread` requests each through one client; counts the answers that
// came back whole to their own request.
int answers_from_eight_threads(const http::Client& client, const StandInServer& server, int per_thread) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread's number is copied because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before this function returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        // The path is unique to thread and request, such as "/t3/7", and the server echoes it. An
        // answer delivered to the wrong request therefore does not match and is not counted.
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto response = client.send(get(server.url("api.tessaran.test", path)));
        if (response && response->body == path) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return good.load();
}

TEST_F(HttpClientTest, OneClientServesManyThreadsAtOnce) {
  server.fallback([](const testing::RecordedRequest& r) { return Reply::text(200, r.path); });
  EXPECT_EQ(answers_from_eight_threads(make_client(), server, 10), 80);
}

// Every answer closes its connection, so each request is a new TLS handshake that may resume a
// session while other threads store theirs: the ThreadSanitizer run watches the session cache.
TEST_F(HttpClientTest, ManyThreadsOpeningTlsConnectionsAtOnceShareNoSessionState) {
  server.fallback([](const testing::RecordedRequest& r) {
    auto reply = Reply::text(200, r.path);
    reply.headers.emplace_back("Connection", "close");
    return reply;
  });
  // Eight threads with 25 requests each give 200; a single failed or mixed-up answer lowers the
  // count.
  EXPECT_EQ(answers_from_eight_threads(make_client(), server, 25), 200);
}

// Twelve threads share one client, each asking two hosts in turn, as a sync's transfers, the
// downloads finishing beside them and its API requests do; the server ends every connection
// after five answers (as the stand-in world does). Every handle the threads had at once is
// kept, so a new connection resumes a TLS session its handle holds: only a handle meeting a
// host for the first time makes a full handshake.
TEST_F(HttpClientTest, ConnectionsAndTlsSessionsAreReusedAcrossThreadsAndHosts) {
  server.fallback([](const testing::RecordedRequest& r) { return Reply::text(200, r.path); });
  auto client = make_client();
  constexpr int kThreads = 12;
  constexpr int kEach = 30;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Alternating hosts gives each thread 15 requests to either one, so connections and
        // sessions for both have to be kept side by side.
        const char* host = i % 2 == 0 ? "api.tessaran.test" : "cdn.tessaran.test";
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto response = client.send(get(server.url(host, path)));
        if (response && response->body == path) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The limits below mean something only if all 360 requests were really answered, so a shortfall
  // ends the test here.
  ASSERT_EQ(good.load(), kThreads * kEach);

  // The client's port identifies a connection: requests sent over the same one share it, and the
  // set counts it once.
  std::set<int> connections;
  for (const auto& request : server.requests()) connections.insert(request.remote_port);
  const std::size_t handshakes = server.tls_handshakes();
  const std::size_t full = handshakes - server.resumed_tls_handshakes();
  // One handshake per connection that carried a request, so no connection was set up and then left
  // unused.
  EXPECT_EQ(handshakes, connections.size());
  // Five answers a connection: 72 at least; a connection per request would be 360.
  EXPECT_LE(connections.size(), 120u);
  // At most one full handshake per host for each handle the threads had at once.
  EXPECT_LE(full, 2u * kThreads) << handshakes << " handshakes";
}

TEST(HttpTexts, StatusTextsAndLoggableUrls) {
  EXPECT_EQ(http::status_text(304), "304 Not Modified");
  EXPECT_EQ(http::status_text(401), "401 Unauthorized");
  // A code without a known name still gives a readable text: the number followed by a placeholder.
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
  // User, password, query and fragment are removed, because any of them may hold a secret. Scheme,
  // host, port and path stay, as they tell which endpoint was meant.
  EXPECT_EQ(http::loggable_url("https://user:pw@api.tessaran.test:8443/a/b?token=1#frag"),
            "https://api.tessaran.test:8443/a/b");
  // Only error statuses turn into an error; a 302 yields an empty result.
  EXPECT_FALSE(http::error_for_status(http::ResponseHead{302, {}, "https://x/"}));
}

TEST(HttpErrors, ConnectionFailuresNameTheirKindAndNeverTheQuery) {
  testing::StalledListener unused;  // a port that is ours, then closed below
  std::uint16_t port = 0;
  {
    // Going out of scope ends this listener, which leaves a port number that was valid a moment
    // ago and now refuses connections.
    testing::StalledListener closed;
    port = closed.port();
  }
  auto client = make_client();
  auto refused = client.send(get("http://127.0.0.1:" + std::to_string(port) + "/p?secret=1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), http::ErrorKind::Connect);
  // describe() may show the URL, so this is the text in which the query could leak.
  EXPECT_THAT(refused.error().describe(), ::testing::Not(HasSubstr("secret")));
  EXPECT_THAT(refused.error().text(), StartsWith("connect error: could not connect to the server"));

  auto unsupported = client.send(get("file:///etc/passwd"));
  ASSERT_FALSE(unsupported);
  // The client turns the scheme down itself. libcurl can read file URLs, so without this a URL
  // could expose local files.
  EXPECT_EQ(unsupported.error().message(), "URL scheme file is not supported");
}

}  // namespace
}  // namespace tessaran
