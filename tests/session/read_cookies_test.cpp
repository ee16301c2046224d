/*
 * Tests how session cookies are read and how the backend is asked about them, with HTTP requests
 * that really go out. One test needs the exact request bytes and uses a raw socket listener; the
 * others share a fixture that adds a product server to the fake jar and recording client of
 * SessionTest. A reading test fills jar and vault, calls the reader, then judges the path it took
 * by the requests to /auth/verify, the reported operations and the breadcrumbs. Time limits and
 * the API base are process-wide, so whatever a test changes is set again by that test or by the
 * fixture.
 */
#include "session/read_cookies.h"
#include "session/recent_cookies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log/log_capture.h"
#include "fake_clock.h"
#include "product_server.h"
#include "session_fixture.h"

namespace tessaran::session {
namespace {

using namespace testing_support;
using tessaran::testing::ProductServer;
using tessaran::testing::Reply;
using ::testing::Contains;
using ::testing::HasSubstr;

// A plain-HTTP listener on 127.0.0.1 that keeps the request bytes as they came and
// answers every request with one fixed reply: for header order and missing headers.
class RawListener {
 public:
  explicit RawListener(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing leaves the port at 0, which asks the kernel for any free port, so parallel test runs
    // do not collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 8);
    // The chosen port is known only after bind; getsockname writes it into addr in network byte
    // order, hence the ntohs.
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the body and not in the initializer list: serve() uses mutex_ and request_, which
    // are declared after thread_ and would not be constructed yet.
    thread_ = std::thread([this] { serve(); });
  }
  // On Linux the shutdown makes a blocked accept() return with an error, which ends serve();
  // without it join() would wait forever.
  ~RawListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Returns a copy of the latest request, or an empty string before the first one. serve() stores
  // the bytes before it replies, so a client that has its answer finds its own request here.
  std::string request() {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
  }

 private:
  // Handles one connection at a time and reads just up to the blank line that ends the headers. A
  // request body would not be awaited, which suits the GETs sent here.
  void serve() {
    while (true) {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::string got;
      char buffer[4096];
      // The headers may arrive in several pieces, so pieces are appended until the blank line is
      // there. A closed connection or an error ends the loop with what has come so far.
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(conn, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
      }
      {
        // Stored before the reply is sent: the other way round, a test could have its verdict
        // while request_ is still the old one.
        std::lock_guard<std::mutex> lock(mutex_);
        request_ = got;
      }
      (void)::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  }
  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string request_;  // guarded by mutex_
};

// One 503 exchange serves two checks: the header bytes as sent, and the report that an
// indeterminate verdict leaves. The API base deliberately differs from the address called, which
// shows that the Referer is built from the base: ".../app/api" gives ".../app".
TEST(VerifyRequestBytes, HeadersInOrderWithAnEmptyCookieAndNoContentType) {
  RawListener raw("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  product_api::set_api_base_for_test("https://www.tessaran.test/app/api");
  // This answer is reported once per run of the program, so an earlier test in the same process
  // could have used the report up.
  crash::reset_report_keys_for_test();
  // A plain TEST has no fixture to bind a recording client, so it binds its own and unbinds it at
  // the end.
  auto client = std::make_shared<RecordingClient>();
  report::process_hub().bind_client(client);
  auto url = Url::parse(raw.url("/app/api/auth/verify"));
  EXPECT_EQ(fetch_session_verdict(*url, "", "TessaranDesktop/1.5.0"), SessionVerdict::Indeterminate);
  const std::string sent = raw.request();
  const std::vector<std::string> order = {"User-Agent: TessaranDesktop/1.5.0",
                                          "Accept: application/json",
                                          "Cookie:",
                                          "Referer: https://www.tessaran.test/app",
                                          "Accept-Language: en-US,en;q=0.9",
                                          "Accept-Encoding: gzip, deflate, br",
                                          "Sec-Fetch-Dest: empty",
                                          "Sec-Fetch-Mode: cors",
                                          "Sec-Fetch-Site: same-origin"};
  // Each search starts just past the previous match, so a header that was sent too early is not
  // found and the assertion fails. The + 1 steps over the matched "\r" so that the same line
  // cannot match twice.
  std::size_t at = 0;
  for (const auto& line : order) {
    const auto found = sent.find("\r\n" + line, at);
    ASSERT_NE(found, std::string::npos) << line << " in " << sent;
    at = found + 1;
  }
  // The loop above compares prefixes and would accept "Cookie: a=b" too; this check demands that
  // nothing follows the colon.
  EXPECT_NE(sent.find("\r\nCookie:\r\n"), std::string::npos) << sent;
  ASSERT_EQ(client->events().size(), 1u);
  // The status is reported with its reason phrase, and a reply without a Content-Type is reported
  // as "-".
  EXPECT_EQ(client->events()[0].extras.at("http.status").get<std::string>(), "503 Service Unavailable");
  EXPECT_EQ(client->events()[0].extras.at("content.type").get<std::string>(), "-");
  report::process_hub().bind_client(nullptr);
  product_api::set_api_base_for_test(std::nullopt);
}

// SessionTest with a product server as the backend, which takes "good-refresh" as the valid
// refresh cookie. As a member the server exists before SetUp and until after TearDown.
class AgainstStandIn : public SessionTest {
 protected:
  void SetUp() override {
    // The base SetUp sets an API base of its own, so it must run first or it would overwrite the
    // server's. The verify URL is reset after the base has changed.
    SessionTest::SetUp();
    product_api::set_api_base_for_test(product.api_base());
    reset_session_verify_url_for_test();
    product.require_session_cookie("good-refresh");
    product.set_verify_user_data({{"id", "u-7"}});
  }
  Url verify_url() const { return *Url::parse(session_verify_url()); }
  std::size_t verify_requests() const { return product.requests_to("/auth/verify").size(); }

  ProductServer product;
};

// Covers the two ways to ask: verify_session_request takes the accepted encodings from its caller
// and returns the raw response, while fetch_session_verdict asks for compressed replies and
// classifies the answer itself.
TEST_F(AgainstStandIn, VerifyRequestSendsBrowserHeadersAndAnEmptyCookie) {
  auto response = verify_session_request(verify_url(), "", "TessaranDesktop/1.5.0", "identity");
  ASSERT_TRUE(response);
  EXPECT_EQ(classify_verify_response(*response), SessionVerdict::Unauthenticated);
  const auto sent = product.requests_to("/auth/verify").at(0);
  EXPECT_EQ(sent.header("User-Agent"), "TessaranDesktop/1.5.0");
  EXPECT_EQ(sent.header("Accept"), "application/json");
  EXPECT_EQ(sent.header("Referer"), "https://api.tessaran.test/app");
  EXPECT_EQ(sent.header("Accept-Language"), "en-US,en;q=0.9");
  EXPECT_EQ(sent.header("Accept-Encoding"), "identity");
  EXPECT_EQ(sent.header("Sec-Fetch-Dest"), "empty");
  EXPECT_EQ(sent.header("Sec-Fetch-Mode"), "cors");
  EXPECT_EQ(sent.header("Sec-Fetch-Site"), "same-origin");

  EXPECT_EQ(fetch_session_verdict(verify_url(), "QX_REFRESH=good-refresh", "ua"), SessionVerdict::Authenticated);
  EXPECT_EQ(product.requests_to("/auth/verify").back().header("Accept-Encoding"), "gzip, deflate, br");
}

TEST_F(AgainstStandIn, VerdictsByStatus) {
  struct Case {
    int status;
    SessionVerdict verdict;
  };
  // The order matters for the report check below: 302 comes before 403, so it is the 302 that gets
  // reported. The first four answers are definitive and leave no report.
  const Case cases[] = {{200, SessionVerdict::Authenticated},   {204, SessionVerdict::Authenticated},
                        {401, SessionVerdict::Unauthenticated}, {419, SessionVerdict::Unauthenticated},
                        {302, SessionVerdict::Indeterminate},   {403, SessionVerdict::Indeterminate}};
  for (const auto& c : cases) {
    // The redirect must not be followed: a client that went on to the target would report that
    // answer's status instead of "302 Found".
    Reply reply =
        c.status == 302 ? Reply::redirect(302, "https://api.tessaran.test/elsewhere") : Reply::text(c.status, "");
    product.script("GET", "/auth/verify", reply);
    EXPECT_EQ(fetch_session_verdict(verify_url(), "QX_REFRESH=x", "ua"), c.verdict) << c.status;
  }
  // One report for the run, with the first non-definitive answer.
  ASSERT_EQ(reports->events().size(), 1u);
  EXPECT_EQ(reports->events()[0].extras.at("http.status").get<std::string>(), "302 Found");
  // The 403 is the second indeterminate answer of the run, so it leaves this breadcrumb in place
  // of another report.
  EXPECT_TRUE(has_breadcrumb_starting("deduped verify-non-definitive at warning"));
}

TEST_F(AgainstStandIn, FailedExchangesAreIndeterminate) {
  // Port 1 on loopback is expected to have no listener, so the connection is refused at once: a
  // connect failure, not a timeout.
  auto refused = Url::parse("https://127.0.0.1:1/app/api/auth/verify");
  EXPECT_EQ(fetch_session_verdict(*refused, "QX_REFRESH=x", "ua"), SessionVerdict::Indeterminate);
  EXPECT_TRUE(has_breadcrumb_starting("auth/verify request failed (timeout=false, connect=true)"));

  // With the usual limit the hung reply would hold the test for 10 seconds; the limit is set to
  // that value again below.
  set_verify_timeout_for_test(std::chrono::milliseconds(300));
  product.script("GET", "/auth/verify", Reply::hung());
  EXPECT_EQ(fetch_session_verdict(verify_url(), "QX_REFRESH=x", "ua"), SessionVerdict::Indeterminate);
  EXPECT_TRUE(has_breadcrumb_starting("auth/verify request failed (timeout=true"));
  product.http().release_hung();
  set_verify_timeout_for_test(std::chrono::seconds(10));

  // A header value cannot contain a line break, so no valid request can be built from this agent.
  // The caller still gets a verdict.
  EXPECT_EQ(fetch_session_verdict(verify_url(), "QX_REFRESH=x", "bad\r\nagent"), SessionVerdict::Indeterminate);
}

// With the raw refresh cookie in the jar the reader needs neither the backend nor the vault, so no
// request and no report may appear.
TEST_F(AgainstStandIn, RawRefreshInTheJarIsReturnedAtOnce) {
  jar->add(jar_cookie("QX_REFRESH", "good-refresh"));
  signed_out_at() = unix_now_secs();  // even inside the quiet window
  auto cookies = read_session_cookies("sync");
  ASSERT_TRUE(cookies);
  EXPECT_EQ(cookies->size(), 1u);
  EXPECT_TRUE(reports->events().empty());
  EXPECT_EQ(verify_requests(), 0u);
}

// Takes one stalled jar through three states: an empty vault gives the timeout as an error, a
// filled vault is served in its place, and a recent sign-out gives an empty list and removes the
// vault file.
TEST_F(AgainstStandIn, TimedOutReadServesTheVault) {
  set_jar_wait_limit_for_test(std::chrono::milliseconds(200));
  // While stalled, the jar queues reads and leaves them unanswered, so each read below runs into
  // the 200 ms limit.
  jar->stall(true);
  auto empty = read_session_cookies("sync");
  EXPECT_EQ(empty.error(), "Timed out waiting for webview cookies");
  EXPECT_TRUE(reports->reported_operation("cookie-read-failed-vault-empty"));

  save_session_vault({stored("QX_REFRESH", "good-refresh"), stored("QX_REFRESH_WRAPPED", "w")});
  auto served = read_session_cookies("sync");
  ASSERT_TRUE(served) << served.error();
  ASSERT_EQ(served->size(), 2u);
  EXPECT_EQ((*served)[0].value, "good-refresh");
  ASSERT_TRUE(reports->reported_operation("cookie-read-failed-vault-served"));
  EXPECT_EQ(reports->events().back().extras.at("vaulted.count").get<std::string>(), "2");
  EXPECT_EQ(reports->events().back().extras.at("vaulted.names").get<std::string>(), "QX_REFRESH, QX_REFRESH_WRAPPED");

  // Shortly after a sign-out the vault is deleted instead.
  signed_out_at() = unix_now_secs();
  auto quiet = read_session_cookies("sync");
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->empty());
  EXPECT_FALSE(std::filesystem::exists(vault_file()));
  jar->stall(false);
}

// The token left in the jar shows that the store works and just the refresh cookie is gone, so the
// backend is asked about the vaulted one. "revoked" is not the value the server accepts, so the
// vault is cleared and nothing is written to the jar.
TEST_F(AgainstStandIn, RemovedSessionCookiesTheBackendRejectsClearTheVault) {
  save_session_vault({stored("QX_REFRESH", "revoked")});
  jar->add(jar_cookie("QX_TOKEN", "t"));
  auto cookies = read_session_cookies("sync");
  ASSERT_TRUE(cookies);
  EXPECT_TRUE(cookies->empty());
  EXPECT_EQ(verify_requests(), 1u);
  EXPECT_TRUE(reports->reported_operation("session-cookies-deleted-not-restored"));
  EXPECT_FALSE(std::filesystem::exists(vault_file()));
  EXPECT_TRUE(jar->sets.empty());
}

// Same jar as in the rejected case, but a 503 settles nothing: the vault is kept and its cookie
// goes back into the jar.
TEST_F(AgainstStandIn, RemovedSessionCookiesWithAnUnsureBackendAreRestored) {
  save_session_vault({stored("QX_REFRESH", "good-refresh")});
  jar->add(jar_cookie("QX_TOKEN", "t"));
  product.script("GET", "/auth/verify", Reply::text(503, "down"));
  auto cookies = read_session_cookies("sync");
  ASSERT_TRUE(cookies);
  ASSERT_TRUE(reports->reported_operation("session-cookies-deleted-vault-kept"));
  // Several events are recorded and not all carry a verdict; the last one that does decides.
  bool saw_verdict = false;
  for (const auto& e : reports->events()) {
    if (e.extras.contains("verdict")) saw_verdict = e.extras.at("verdict").get<std::string>() == "Indeterminate";
  }
  EXPECT_TRUE(saw_verdict);
  ASSERT_EQ(cookies->size(), 1u);
  EXPECT_EQ((*cookies)[0].value, "good-refresh");
  EXPECT_TRUE(has_breadcrumb_starting("webview accepted the restored refresh cookie"));
}

// Unlike a jar that still holds the token, a jar with no cookies at all counts as lost by the web
// engine, so the vault is restored without a verify request.
TEST_F(AgainstStandIn, EmptyJarIsRestoredWithoutAskingTheBackend) {
  // stored() gives the domain without a leading dot, so the dotted domain expected below cannot be
  // the vault's own copy.
  save_session_vault({stored("QX_REFRESH", "good-refresh")});
  auto cookies = read_session_cookies("verify_session");
  ASSERT_TRUE(cookies);
  ASSERT_EQ(cookies->size(), 1u);
  EXPECT_EQ((*cookies)[0].domain, ".tessaran.test");  // as re-read from the jar
  EXPECT_EQ(verify_requests(), 0u);
  EXPECT_TRUE(reports->reported_operation("webkit-lost-refresh-cookie"));
  EXPECT_EQ(jar->cookies().size(), 1u);
}

// Cookie names are matched without regard to case here: the jar's lower-case wrapped cookie
// replaces the vault's, so "jar-w" wins over "vault-w" and just QX_REFRESH is added, which makes
// two cookies and not three.
TEST_F(AgainstStandIn, WrappedOnlyJarIsReportedOnceAndMerged) {
  log::LogCapture logs;
  save_session_vault({stored("QX_REFRESH", "good-refresh"), stored("QX_REFRESH_WRAPPED", "vault-w")});
  jar->add(jar_cookie("qx_refresh_wrapped", "jar-w"));
  jar->refuse_sets = true;  // the write is not accepted: merge
  auto cookies = read_session_cookies("sync");
  ASSERT_TRUE(cookies);
  ASSERT_EQ(cookies->size(), 2u);
  EXPECT_EQ((*cookies)[0].value, "jar-w");
  EXPECT_EQ((*cookies)[1].name, "QX_REFRESH");
  // The second read finds the same jar. It must log its line again but send no second report,
  // hence one report against two log lines.
  ASSERT_TRUE(read_session_cookies("sync"));
  int wrapped_reports = 0;
  for (const auto& e : reports->events()) {
    wrapped_reports += e.message == "jar holds the wrapped refresh cookie without the raw one" ? 1 : 0;
  }
  EXPECT_EQ(wrapped_reports, 1);
  int lines = 0;
  for (const auto& m : logs.messages()) lines += m.starts_with("jar holds the wrapped refresh cookie") ? 1 : 0;
  EXPECT_EQ(lines, 2);
}

// The first purge ends after 50 ms, within the limit, so the reader waits for it without a
// breadcrumb. The second is still open when the shortened limit runs out, and the reader goes on
// regardless.
TEST_F(AgainstStandIn, ReadersWaitForRunningPurges) {
  begin_logout_purge();
  std::thread finisher([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finish_logout_purge();
  });
  jar->add(jar_cookie("QX_REFRESH", "good-refresh"));
  EXPECT_TRUE(read_session_cookies("sync"));
  finisher.join();
  EXPECT_FALSE(has_breadcrumb_starting("timed out waiting for the logout cookie purge"));

  set_purge_wait_limit_for_test(std::chrono::milliseconds(50));
  begin_logout_purge();
  EXPECT_TRUE(read_session_cookies("sync"));
  EXPECT_TRUE(has_breadcrumb_starting("timed out waiting for the logout cookie purge"));
  // Pairs with the second begin; a purge left open would hold up the readers of later tests.
  finish_logout_purge();
  set_purge_wait_limit_for_test(std::chrono::seconds(20));
}

// A read serves the reads of the next second without the jar; after that second, after a
// sign-out, while a purge runs and after a failed read, the jar is read again.
TEST_F(AgainstStandIn, RecentCookiesServeTheNextSecondWithoutTheJar) {
  // Moved by hand, so how long a cookie is kept does not depend on how fast the test runs.
  tessaran::testing::FakeClock time;
  jar->add(jar_cookie("QX_REFRESH", "good-refresh"));
  RecentSessionCookies recent("sync");
  const int before = jar->reads.load();
  const auto jar_reads = [&] { return jar->reads.load() - before; };
  // Twenty reads 40 ms apart: the last is at 760 ms and the clock ends at 800 ms, still within the
  // second, so one jar read must serve them all.
  for (int i = 0; i < 20; ++i) {
    auto cookies = recent.read();
    ASSERT_TRUE(cookies) << cookies.error();
    ASSERT_EQ(cookies->size(), 1u);
    EXPECT_EQ((*cookies)[0].value, "good-refresh");
    time.advance(std::chrono::milliseconds(40));
  }
  EXPECT_EQ(jar_reads(), 1);

  time.advance(RecentSessionCookies::kKeep);
  ASSERT_TRUE(recent.read());
  EXPECT_EQ(jar_reads(), 2);

  // A new sign-out time makes the kept cookies stale once: the next read goes to the jar (3), and
  // the one after is served from that new copy (still 3).
  signed_out_at() = unix_now_secs();
  ASSERT_TRUE(recent.read());
  EXPECT_EQ(jar_reads(), 3);
  ASSERT_TRUE(recent.read());
  EXPECT_EQ(jar_reads(), 3);
  signed_out_at() = 0;

  // While a purge is open nothing is kept, so both reads go to the jar and the count rises from 3
  // to 5. The short limit keeps the waits for the purge brief.
  set_purge_wait_limit_for_test(std::chrono::milliseconds(10));
  begin_logout_purge();
  ASSERT_TRUE(recent.read());
  ASSERT_TRUE(recent.read());
  finish_logout_purge();
  set_purge_wait_limit_for_test(std::chrono::seconds(20));
  EXPECT_EQ(jar_reads(), 5);

  time.advance(RecentSessionCookies::kKeep);
  // The fake jar counts a read as it is queued, so the failing one counts too (6). The error is
  // not kept, and the next read asks the jar again (7).
  jar->fail_reads = "the web engine is gone";
  EXPECT_FALSE(recent.read());
  jar->fail_reads.reset();
  ASSERT_TRUE(recent.read());
  EXPECT_EQ(jar_reads(), 7);
}

}  // namespace
}  // namespace tessaran::session
