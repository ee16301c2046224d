/*
 * Exercises the request core of the product API: building URLs, the headers that go out, how
 * answers turn into SyncError values and what an error text may reveal. A typical test scripts a
 * reply on the ProductServer, sends a request through get() and checks both the result and the
 * requests the server recorded. The API base lives outside the fixture, so it is set before each
 * fixture test and reset after it, and tests without the fixture have to reset it themselves.
 * Where header order and empty fields matter, a bare loopback socket takes the server's place.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/log/log_capture.h"
#include "product_api/api_client.h"
#include "product_server.h"

namespace tessaran::product_api {
namespace {

using tessaran::testing::ProductServer;
using tessaran::testing::Reply;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// gtest builds a new fixture object for each test, so the server it owns is new as well, and
// replies scripted in one test are not left over for the next.
class ApiCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { set_api_base_for_test(product.api_base()); }
  // Passing nullopt drops the override. Without it a later test in the same process would inherit
  // a base that belongs to a server already destroyed.
  void TearDown() override { set_api_base_for_test(std::nullopt); }

  // Joins api_url and sync_api_request into one GET without extra headers or body. A URL that
  // cannot be built comes back in the same SyncResult, so tests check a single error path. The
  // path may carry a query.
  SyncResult<std::string> get(const std::string& path, const ApiContext& context = {}) {
    auto url = api_url(path);
    if (!url) return sync_fail(url.error());
    return sync_api_request(context, "GET", *url, {}, std::nullopt);
  }

  ProductServer product;
};

TEST_F(ApiCoreTest, SendsTheBrowserLikeHeadersTheCookieAndTheBody) {
  product.script("POST", "/echo", Reply::json(200, "{}"));
  ApiContext context;
  // The reader is handed the full request URL. The expectation inside runs during the send; should
  // the reader not be called at all, the Cookie check further down is what fails.
  context.cookie_header = [](const Url& url) -> Result<std::string> {
    EXPECT_EQ(url.href(), "https://api.tessaran.test/app/api/echo");
    return std::string("QX_REFRESH=abc; QX_REFRESH_WRAPPED=def");
  };
  auto url = api_url("/echo");
  ASSERT_TRUE(url);
  // The members are given in descending order, zeta before alpha and b before a, so the sorted
  // text expected below cannot come from the order of insertion.
  auto body = sync_api_request(context, "POST", *url, {{"X-Folder-Reference", "F1"}},
                               nlohmann::json{{"zeta", 1}, {"alpha", {{"b", 2}, {"a", 1}}}});
  ASSERT_TRUE(body) << sync_error_message(body.error());

  const auto seen = product.requests_to("/echo");
  // This has to stop the test on failure, because seen[0] is read right after it.
  ASSERT_EQ(seen.size(), 1u);
  const auto& request = seen[0];
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("Cookie"), "QX_REFRESH=abc; QX_REFRESH_WRAPPED=def");
  // The Referer is the API base without its last "/api", the same address that product_home_url
  // derives from a base.
  EXPECT_EQ(request.header("Referer"), "https://api.tessaran.test/app");
  EXPECT_EQ(request.header("Accept-Language"), "en-US,en;q=0.9");
  // "identity" asks the server for an uncompressed body.
  EXPECT_EQ(request.header("Accept-Encoding"), "identity");
  EXPECT_EQ(request.header("Sec-Fetch-Dest"), "empty");
  EXPECT_EQ(request.header("Sec-Fetch-Mode"), "cors");
  EXPECT_EQ(request.header("Sec-Fetch-Site"), "same-origin");
  EXPECT_EQ(request.header("User-Agent"), default_api_user_agent());
  EXPECT_EQ(request.header("X-Folder-Reference"), "F1");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // Compact, keys ascending at every level.
  EXPECT_EQ(request.body, R"({"alpha":{"a":1,"b":2},"zeta":1})");
}

TEST_F(ApiCoreTest, HeadersGoOutInTheirFixedOrderWithExtrasBeforeContentType) {
  // The cookie is empty here, yet its name must keep the second place in the list. The last
  // argument says whether the request has a body: true adds Content-Type at the very end, false
  // leaves it out.
  const http::Headers headers = api_request_headers("", "UA/1", {{"X-One", "1"}, {"X-Two", "2"}}, true);
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Cookie", "Referer", "Accept-Language", "Accept-Encoding",
                                             "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site", "User-Agent",
                                             "X-One", "X-Two", "Content-Type"}));
  EXPECT_FALSE(api_request_headers("", "UA/1", {}, false).contains("Content-Type"));
}

// The stand-in's HTTP library drops empty header fields and forgets their order,
// so the wire form is read from a bare loopback socket over plain HTTP (the
// request core takes its client from the caller; only the API client is https-only).
class RawCapture {
 public:
  // By the time the constructor returns, the socket is listening and port() is known, so a client
  // can connect at once. The thread then serves a single connection.
  RawCapture() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialization leaves sin_port at 0, which lets the system pick a free port;
    // getsockname below reads back which one it chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(listener_, 1);
    // Started last on purpose: listen has already run, so a connection made before accept is
    // reached waits in the queue. The other members are built by then too, which matters because
    // the lambda uses request_, declared after thread_.
    thread_ = std::thread([this] {
      const int connection = ::accept(listener_, nullptr, nullptr);
      char buffer[4096];
      // Reads until the blank line that ends the head. One recv may return part of the head or
      // some of the body as well, so the search runs over everything collected so far.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        // Zero means the client closed the connection and a negative value means an error; both
        // end the loop, so that the thread can finish and be joined.
        if (got <= 0) break;
        request_.append(buffer, static_cast<std::size_t>(got));
      }
      // The Content-Length of 2 matches the two bytes of "{}", so the client knows where the body
      // ends, and "Connection: close" tells it not to reuse a connection that is closed right
      // after.
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(connection);
    });
  }
  ~RawCapture() {
    // header_lines() may have joined the thread already, and joining twice throws, hence the
    // check. The listener is closed after the join because the thread still uses it in accept.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // The head's lines after the request line, once the exchange is over.
  std::vector<std::string> header_lines() {
    // The thread fills request_ without a lock, so it must have ended before the text is read. For
    // the same reason this method can be called once per capture: a second join would throw.
    thread_.join();
    std::vector<std::string> lines;
    // Steps over the request line and its line break. For "GET / HTTP/1.1\r\nA: 1\r\n\r\n" the
    // break is at 14 and start becomes 16; the next break at 20 yields "A: 1", and start moves to
    // 22.
    std::size_t start = request_.find("\r\n") + 2;
    while (true) {
      const std::size_t end = request_.find("\r\n", start);
      // A break found exactly at start is the empty line that closes the head, as at 22 in the
      // example above; what follows it is body.
      if (end == std::string::npos || end == start) break;
      lines.push_back(request_.substr(start, end - start));
      start = end + 2;
    }
    return lines;
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

TEST_F(ApiCoreTest, OnTheWireTheHeadersKeepTheirOrderAndAnEmptyCookieIsSent) {
  RawCapture capture;
  auto client = http::Client::build({});
  ASSERT_TRUE(client);
  auto url = Url::parse(fmt::format("http://127.0.0.1:{}/app/api/ping", capture.port()));
  ASSERT_TRUE(url);
  // With no cookie reader set, the Cookie header is still expected on the wire, with nothing after
  // the colon. The user agent callback replaces the default text.
  ApiContext context{
      .cookie_header = {}, .user_agent = [] { return std::string("WebKit/1 TessaranDesktop/9"); }, .stop = {}};
  // A json null is still a body, unlike the std::nullopt that other tests pass, which is why
  // Content-Type is expected among the lines.
  auto answer = send_api_request(context, *client, "POST", *url, {{"X-Folder-Reference", "F1"}}, nlohmann::json{});
  ASSERT_TRUE(answer) << sync_error_message(answer.error());
  EXPECT_EQ(answer->status, 200);

  std::vector<std::string> lines = capture.header_lines();
  // Neither field is among those api_request_headers builds, and Host holds a port that changes
  // from run to run.
  std::erase_if(
      lines, [](const std::string& line) { return line.starts_with("Host:") || line.starts_with("Content-Length:"); });
  // The Referer follows the API base set in SetUp and not the loopback address the request really
  // goes to.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Accept: application/json", "Cookie:", "Referer: https://api.tessaran.test/app",
                       "Accept-Language: en-US,en;q=0.9", "Accept-Encoding: identity", "Sec-Fetch-Dest: empty",
                       "Sec-Fetch-Mode: cors", "Sec-Fetch-Site: same-origin", "User-Agent: WebKit/1 TessaranDesktop/9",
                       "X-Folder-Reference: F1", "Content-Type: application/json"}));
}

TEST_F(ApiCoreTest, CookieReaderFailureIsPassedOnUnchangedAndNothingIsSent) {
  ApiContext context;
  context.cookie_header = [](const Url&) -> Result<std::string> {
    // The text must arrive as an Api error without any prefix. The server staying idle shows that
    // the cookie is read before anything is sent.
    return fail("the webview did not answer within 3 s");
  };
  auto body = get("/ping", context);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), SyncError::api("the webview did not answer within 3 s"));
  EXPECT_TRUE(product.requests().empty());
}

TEST_F(ApiCoreTest, StatusesAndErrorEnvelopesMapToSyncErrors) {
  // One character more than the 300 an error text keeps, so the expected text loses exactly the
  // last one.
  const std::string long_body(301, 'x');
  // Since expected holds either a body or an error, one kind of row covers both outcomes.
  struct Case {
    Reply reply;
    SyncResult<std::string> expected;
  };
  // A 200 turns into an error when the body has an `error` member, even a null one, and its
  // `status` reads as a failure: 404, "401" and "+429" do. With 204, 70000, -3, 4.5 or "-4", or
  // without `error`, the body is returned untouched. For real failures, 401 and 419 both mean an
  // expired session, HTML pages and redirects add no detail, and the invalid byte FF is replaced
  // by U+FFFD, written EF BF BD in UTF-8.
  const std::vector<Case> cases = {
      {Reply::json(200, R"({"error": "gone", "status": 404})"),
       sync_fail(SyncError::api(R"(HTTP 404: {"error": "gone", "status": 404})"))},
      {Reply::json(200, R"({"error": null, "status": "401"})"), sync_fail(SyncError::session_expired())},
      {Reply::json(200, R"({"error": 1, "status": "+429"})"), sync_fail(SyncError::rate_limited())},
      {Reply::json(200, R"({"error": "x", "status": 204})"), std::string(R"({"error": "x", "status": 204})")},
      {Reply::json(200, R"({"status": 500})"), std::string(R"({"status": 500})")},
      {Reply::json(200, R"({"error": 1, "status": 70000})"), std::string(R"({"error": 1, "status": 70000})")},
      {Reply::json(200, R"({"error": 1, "status": -3})"), std::string(R"({"error": 1, "status": -3})")},
      {Reply::json(200, R"({"error": 1, "status": 4.5})"), std::string(R"({"error": 1, "status": 4.5})")},
      {Reply::json(200, R"({"error": 1, "status": "-4"})"), std::string(R"({"error": 1, "status": "-4"})")},
      {Reply::json(401, "{}"), sync_fail(SyncError::session_expired())},
      {Reply::json(419, "{}"), sync_fail(SyncError::session_expired())},
      {Reply::text(502, "  <!DOCTYPE html><html><body>Bad gateway</body></html>"),
       sync_fail(SyncError::api("HTTP 502: "))},
      {Reply::text(500, long_body), sync_fail(SyncError::api("HTTP 500: " + long_body.substr(0, 300)))},
      {Reply::text(500, "bad \xFF byte"), sync_fail(SyncError::api("HTTP 500: bad \xEF\xBF\xBD byte"))},
      {Reply::redirect(302, "https://api.tessaran.test/app/api/elsewhere"), sync_fail(SyncError::api("HTTP 302: "))},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Scripting one reply per round keeps reply and request paired, so the index in a failure
    // message points at the right row.
    product.script("GET", "/thing", cases[i].reply);
    auto result = get("/thing");
    if (cases[i].expected) {
      ASSERT_TRUE(result) << "case " << i << ": " << sync_error_message(result.error());
      EXPECT_EQ(*result, *cases[i].expected) << "case " << i;
    } else {
      ASSERT_FALSE(result) << "case " << i;
      EXPECT_EQ(result.error(), cases[i].expected.error())
          << "case " << i << ": " << sync_error_message(result.error());
    }
  }
  // The redirect was handed back, not followed.
  EXPECT_TRUE(product.requests_to("/elsewhere").empty());
}

TEST_F(ApiCoreTest, EnvelopeWarningNamesTheRealStatusAndTheEnvelopes) {
  // Created before the request so that the warning logged inside get() falls within its lifetime.
  log::LogCapture capture;
  product.script("GET", "/thing", Reply::json(200, R"({"error": "gone", "status": 404})"));
  ASSERT_FALSE(get("/thing"));
  EXPECT_THAT(capture.messages(),
              Contains("sync: zarith API returned HTTP 200 with an error envelope in the body (status=404)"));
}

TEST_F(ApiCoreTest, RateLimitLogsRetryAfterOnlyWhenItIsPlainText) {
  log::LogCapture capture;
  // The two replies are used up in this order. The second has no Retry-After header, which the log
  // shows as "-".
  product.script("GET", "/thing", Reply::too_many_requests("30"));
  product.script("GET", "/thing", Reply::too_many_requests(std::nullopt));
  for (int i = 0; i < 2; ++i) {
    auto result = get("/thing");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), SyncError::rate_limited());
  }
  EXPECT_THAT(capture.messages(), Contains("sync: zarith API rate limited (429), retry_after=30"));
  EXPECT_THAT(capture.messages(), Contains("sync: zarith API rate limited (429), retry_after=-"));

  // The raw answer keeps only a visible-ASCII Retry-After.
  product.script("GET", "/thing", Reply::too_many_requests("\xC3\xA9"));
  // get() would turn the 429 into an error and hide the header value, so this part calls
  // send_api_request and looks at the answer itself.
  auto client = sync_api_client();
  ASSERT_TRUE(client);
  auto raw = send_api_request({}, *client, "GET", *api_url("/thing"), {}, std::nullopt);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 429);
  EXPECT_FALSE(raw->retry_after.has_value());
}

TEST_F(ApiCoreTest, TruncatedAndSlowBodies) {
  // The first 10 bytes are {"data":[1 and the rest is missing. This must show up as a failed read
  // and not as bad JSON, and the text must not name the host.
  product.script("GET", "/thing", Reply::json(200, R"({"data":[1,2,3,4,5,6,7,8,9]})").truncated_after(10));
  auto cut = get("/thing");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), SyncError::Kind::Api);
  EXPECT_THAT(cut.error().text(), ::testing::StartsWith("could not read response body: "));
  EXPECT_THAT(cut.error().text(), Not(HasSubstr("tessaran.test")));

  // Pauses between the pieces are no error as long as the body arrives in full.
  product.script("GET", "/thing", Reply::json(200, R"({"data":[1,2,3]})").slowly(4, std::chrono::milliseconds(5)));
  auto slow = get("/thing");
  ASSERT_TRUE(slow) << sync_error_message(slow.error());
  EXPECT_EQ(*slow, R"({"data":[1,2,3]})");
}

TEST_F(ApiCoreTest, TransportFailuresNeverCarryTheUrl) {
  // Port 1 on the loopback address is expected to have no listener, so the connection fails. The
  // path and query sent next are what the error text has to leave out.
  set_api_base_for_test("https://127.0.0.1:1/app/api");
  auto refused = get("/secret-path?token=abc");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), ::testing::StartsWith("request failed: "));
  EXPECT_THAT(refused.error().text(), Not(HasSubstr("secret-path")));
  EXPECT_THAT(refused.error().text(), Not(HasSubstr("token")));

  // The API client speaks https only; a base on http is refused before connecting.
  set_api_base_for_test("http://api.tessaran.test/app/api");
  auto plain = get("/ping");
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error().text(), ::testing::StartsWith("request failed: "));
  EXPECT_TRUE(product.requests().empty());
}

TEST_F(ApiCoreTest, InvalidUrlsNameThePathAlone) {
  // 99999 is above 65535, the highest port, so the URL cannot be parsed. The error may repeat the
  // path the caller gave but not the configured base.
  set_api_base_for_test("https://api.tessaran.test:99999/app/api");
  auto url = api_url("/projects");
  ASSERT_FALSE(url);
  EXPECT_THAT(url.error().text(), ::testing::StartsWith("invalid API URL (/projects): "));
  EXPECT_THAT(url.error().text(), Not(HasSubstr("99999")));
}

TEST_F(ApiCoreTest, ReferencesStayOneSegmentAndDotSegmentsAreRefused) {
  // Letters, digits and the four marks "-._~" pass through as they are; other bytes become %XX,
  // such as "/" to %2F and "%" to %25.
  EXPECT_EQ(encode_path_segment("Az09-._~"), "Az09-._~");
  EXPECT_EQ(encode_path_segment("a/b?c#d e%"), "a%2Fb%3Fc%23d%20e%25");
  EXPECT_EQ(encode_path_segment("..."), "...");
  EXPECT_EQ(*api_path_with_reference("/creations/{}", "a/../b"), "/creations/a%2F..%2Fb");
  // Encoding cannot help with these, because dots pass through unchanged: ".." would give
  // "folders/../move-to", which a URL parser resolves to a different endpoint, and an empty
  // reference would leave an empty segment. Both are refused, while "..." is an ordinary name.
  for (const char* reference : {"", ".", ".."}) {
    auto path = api_path_with_reference("/projects/bulk/folders/{}/move-to", reference);
    ASSERT_FALSE(path) << reference;
    EXPECT_THAT(path.error().text(), ::testing::StartsWith("invalid API URL (/projects/bulk/folders/"));
  }
}

TEST_F(ApiCoreTest, ParseApiJsonTakesExactlyOneValue) {
  EXPECT_EQ(*parse_api_json(" \n{\"a\":1}\t"), (nlohmann::json{{"a", 1}}));
  // Rejected are trailing text, a second value, an empty body, a byte order mark and plain text.
  // The mark is refused here although nlohmann's parser on its own skips it.
  for (const char* body : {"{\"a\":1} x", "{\"a\":1}{}", "", "\xEF\xBB\xBF{}", "nope"}) {
    auto value = parse_api_json(body);
    ASSERT_FALSE(value) << body;
    EXPECT_THAT(value.error().text(), ::testing::StartsWith("could not parse API response: ")) << body;
  }
}

// sync_error_message adds the prefix for the kind, such as "API error: ", while text() elsewhere
// in these tests returns the bare text.
TEST(SyncErrorTest, DisplayTextsAndStatusReading) {
  EXPECT_EQ(sync_error_message(SyncError::session_expired()), "the Tessaran session has expired");
  EXPECT_EQ(sync_error_message(SyncError::rate_limited()), "rate limited by the Tessaran API");
  EXPECT_EQ(sync_error_message(SyncError::low_disk_space()),
            "Not enough free disk space. Sync stops downloading with less than 1 GB left, and starts again on its "
            "own once you free space.");
  EXPECT_EQ(sync_error_message(SyncError::io("disk gone")), "I/O error: disk gone");
  EXPECT_EQ(sync_error_message(SyncError::api("HTTP 500: x")), "API error: HTTP 500: x");
  // Units are decimal: 1,500,000 / 1,000,000 gives 1.5 MB, and 999 stays in bytes.
  EXPECT_EQ(format_decimal_bytes(1'500'000), "1.5 MB");
  EXPECT_EQ(format_decimal_bytes(999), "999 B");

  // A status is read when the error is of the Api kind and its text starts with "HTTP" and a
  // number; extra spaces around the number are accepted. The same words further into the text, or
  // in an I/O error, give nullopt.
  EXPECT_EQ(http_status_from_error(SyncError::api("HTTP 422: too big")), 422);
  EXPECT_EQ(http_status_from_error(SyncError::api("HTTP  404 : x")), 404);
  EXPECT_EQ(http_status_from_error(SyncError::api("HTTP abc: x")), std::nullopt);
  EXPECT_EQ(http_status_from_error(SyncError::api("request failed: HTTP 500: x")), std::nullopt);
  EXPECT_EQ(http_status_from_error(SyncError::io("HTTP 500: x")), std::nullopt);
}

TEST(ApiBaseTest, EnvironmentOverridesTheDefaultOnlyWithAnHttpsUrl) {
  set_api_base_for_test(std::nullopt);
  ::unsetenv("TESSARAN_API_BASE");
  // Read with the variable unset, this is the value each refused setting below has to fall back
  // to.
  const std::string built_in = api_base_url();
  EXPECT_THAT(built_in, ::testing::StartsWith("https://"));
  EXPECT_THAT(built_in, ::testing::EndsWith("/app/api"));

  ::setenv("TESSARAN_API_BASE", "https://127.0.0.1:8443/app/api/", 1);
  set_api_base_for_test(std::nullopt);  // forget the value read once
  // The slash at the end of the variable's value is dropped, so paths can be appended directly.
  EXPECT_EQ(api_base_url(), "https://127.0.0.1:8443/app/api");
  EXPECT_EQ(product_home_url(), "https://127.0.0.1:8443/app");

  // Turned down for, in order, the http scheme, not being a URL, and carrying a query. The value
  // is read once and kept, so each round must forget it again after changing the variable.
  for (const char* refused : {"http://127.0.0.1:8080/app/api", "not a url", "https://h/app/api?x=1"}) {
    ::setenv("TESSARAN_API_BASE", refused, 1);
    set_api_base_for_test(std::nullopt);
    EXPECT_EQ(api_base_url(), built_in) << refused;
  }
  ::unsetenv("TESSARAN_API_BASE");
  set_api_base_for_test(std::nullopt);
}

TEST(ApiBaseTest, HomeUrlDropsOneTrailingApi) {
  set_api_base_for_test("https://www.example.test/app/api");
  EXPECT_EQ(product_home_url(), "https://www.example.test/app");
  // "/v2" does not end in "/api", so the home URL is the base itself.
  set_api_base_for_test("https://www.example.test/v2");
  EXPECT_EQ(product_home_url(), "https://www.example.test/v2");
  set_api_base_for_test(std::nullopt);
}

}  // namespace
}  // namespace tessaran::product_api
