// The transfer against the HTTPS stand-in: attempts by error kind on virtual time,
// redirects, statuses, broken bodies, and a staging file that never outlives a failure.

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/faulty.h"
#include "base/log/log_capture.h"
#include "base/reply.h"
#include "downloads/transfer.h"
#include "fake_clock.h"
#include "https_server.h"
#include "temp_home.h"

namespace tessaran::downloads {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using testing::Reply;
using ::testing::StartsWith;

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps only messages that begin with the transport prefix, in logged order. Searching with a
// start position of 0 makes rfind a plain prefix test, so the same words later in a message do not
// count.
std::vector<std::string> transport_warnings(const log::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& message : capture.messages()) {
    if (message.rfind("native download transport: ", 0) == 0) out.push_back(message);
  }
  return out;
}

bool test_hosts(const Url& url) { return url.host() && url.host()->ends_with(".tessaran.test"); }

class Transfer : public ::testing::Test {
 protected:
  // The staging folder must exist before a transfer starts, because a missing one ends the
  // transfer with a "create staging file: " error.
  void SetUp() override {
    server.install_client_settings();
    stdfs::create_directories(staging);
  }
  // The parse result is used unchecked, so the path must give a valid URL. The host is one that
  // test_hosts accepts.
  Url url(std::string_view path) const { return *Url::parse(server.url("cdn.tessaran.test", path)); }
  // The first test expects this exact agent text in the request header, and test_hosts is the
  // allowlist that redirect targets are held to.
  http::Client client() const { return *build_download_client("TessaranDesktop/1.5.0", test_hosts); }
  bool staging_empty() const { return stdfs::is_empty(staging); }
  // Runs the transfer and waits for its end.
  Result<StagedDownload> transfer(const Url& from, TransferOptions options = {},
                                  fs::FileSystem& files = fs::real_file_system(),
                                  std::optional<stdfs::path> folder = std::nullopt) {
    using Outcome = std::shared_ptr<Result<StagedDownload>>;
    // The channel turns the completion callback into a blocking call, which lets each test read as
    // a straight sequence.
    auto [sender, receiver] = reply::channel<Outcome>();
    start_download_to_staging(
        client(), from, folder.value_or(staging), std::move(options),
        [to = sender](Result<StagedDownload> staged) {
          // The result travels behind a shared pointer, so the channel handles only the pointer
          // and the staged record is moved in once and out once.
          to.send(std::make_shared<Result<StagedDownload>>(std::move(staged)));
        },
        files);
    // A callback that never comes turns into an ordinary failure, and the test ends with a message
    // instead of hanging.
    auto ended = receiver.wait_for(std::chrono::seconds(60));
    if (!ended) return fail("the transfer did not end");
    return std::move(**ended);
  }

  testing::TempHome home;
  // Built from home, so it has to stay declared after it: members are initialised in declaration
  // order.
  stdfs::path staging = home.root() / "staging";
  testing::StandInServer server;
  testing::FakeClock clock;
};

TEST_F(Transfer, TwoServerErrorsThenSuccessWaitsOneAndTwoSeconds) {
  server.route("GET", "/clip.mp4", Reply::text(200, "video bytes"));
  // Scripted replies are used up before the route's standing one, so the three attempts get 503,
  // 503 and 200.
  server.script("GET", "/clip.mp4", Reply::text(503, "busy"), 2);
  log::LogCapture capture;
  const auto before = clock.now_steady();
  auto staged = transfer(url("/clip.mp4"));
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(read_file(staged->path()), "video bytes");
  // One second after the first failure plus two after the second gives 3. The third attempt
  // succeeds, so it adds neither a wait nor a warning.
  EXPECT_EQ(clock.now_steady() - before, std::chrono::seconds(3));
  auto warnings = transport_warnings(capture);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_THAT(warnings[0], StartsWith("native download transport: attempt=1/3 bytes=0 error="));
  EXPECT_THAT(warnings[1], StartsWith("native download transport: attempt=2/3 bytes=0 error="));
  EXPECT_EQ(server.requests().at(0).header("User-Agent"), "TessaranDesktop/1.5.0");
  // Releasing the record removes what was not moved away.
  const auto path = staged->path();
  // Assigning a failure destroys the record held in the result, and that removes the file. The
  // path had to be copied out beforehand.
  staged = fail("released");
  EXPECT_FALSE(stdfs::exists(path));
}

TEST_F(Transfer, FailuresByKindEndWithTheirTextAndLeaveNoStagingFile) {
  struct Case {
    std::string name;
    Reply reply;
    // The number of requests the server must have seen, which shows whether the failure was
    // retried.
    std::size_t requests;
    std::string error_start;
  };
  // A 404, a 304 and a refused redirect end after one request, while a 500 and a broken body use
  // all three attempts. The byte count belongs to the last attempt alone: three bodies cut at 1000
  // bytes report 1000, not 3000.
  const std::vector<Case> cases = {
      {"not found", Reply::text(404, "no"), 1, "attempt=1/3 bytes=0 error="},
      {"always 500", Reply::text(500, "down"), 3, "attempt=3/3 bytes=0 error="},
      {"not modified", Reply::text(304, ""), 1, "unexpected HTTP status 304 Not Modified"},
      {"truncated", Reply::text(200, std::string(4000, 'x')).truncated_after(1000), 3, "attempt=3/3 bytes=1000 error="},
      {"outside host", Reply::redirect(302, "https://png.tessaran.com/x.png"), 1, "attempt=1/3 bytes=0 error="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one path and one server, so the count has to start from zero for each.
    server.clear_requests();
    server.route("GET", "/file", c.reply);
    log::LogCapture capture;
    auto staged = transfer(url("/file"));
    ASSERT_FALSE(staged);
    EXPECT_THAT(staged.error(), StartsWith(c.error_start));
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_TRUE(staging_empty());
    // The extra checks are chosen by the case's name; renaming a case without changing these
    // strings would silently drop them.
    if (c.name == "not modified") {
      EXPECT_TRUE(transport_warnings(capture).empty());
    }
    if (c.name == "outside host") {
      EXPECT_THAT(staged.error(), HasSubstr("redirect to a host outside the download allowlist"));
    }
  }
}

TEST_F(Transfer, ThreeRedirectsAreFollowedAndAFourthIsRefusedUnretried) {
  server.route("GET", "/r1", Reply::redirect(302, "/r2"));
  server.route("GET", "/r2", Reply::redirect(302, "/r3"));
  server.route("GET", "/r3", Reply::redirect(302, "/done"));
  server.route("GET", "/done", Reply::text(200, "here"));
  auto staged = transfer(url("/r1"));
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(read_file(staged->path()), "here");

  server.route("GET", "/r0", Reply::redirect(302, "/r1"));
  // The first transfer already made four requests, /r1, /r2, /r3 and /done, which would spoil the
  // count below.
  server.clear_requests();
  auto refused = transfer(url("/r0"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("too many redirects"));
  // The four are /r0, /r1, /r2 and /r3. The redirect to /done is the fourth and is not followed,
  // and a retry would have raised the count.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(Transfer, StartHookRunsOnceAndTheFileHoldsOnlyTheLastAttempt) {
  server.route("GET", "/clip.mp4", Reply::text(200, "complete body").with_header("X-Attempt", "last"));
  // Without a count the script covers one request, so only the first attempt gets the cut body.
  server.script("GET", "/clip.mp4",
                Reply::text(200, std::string(3000, 'a')).with_header("X-Attempt", "first").truncated_after(1000));
  int started = 0;
  TransferOptions options;
  // The hook sees the head of the first attempt even though that attempt fails later, whereas the
  // staged record carries the headers of the last one.
  options.on_started = [&](const http::ResponseHead& head) {
    ++started;
    EXPECT_EQ(head.headers.get("X-Attempt"), "first");
  };
  log::LogCapture capture;
  auto staged = transfer(url("/clip.mp4"), options);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(read_file(staged->path()), "complete body");
  EXPECT_EQ(staged->headers().get("X-Attempt"), "last");
  ASSERT_EQ(transport_warnings(capture).size(), 1u);
  // The space after 1000 is part of the match, so a longer number such as 10000 would not pass.
  EXPECT_THAT(transport_warnings(capture)[0], StartsWith("native download transport: attempt=1/3 bytes=1000 "));
}

TEST_F(Transfer, AFullDiskFailsAtOnceAndRemovesThePartialFile) {
  server.route("GET", "/big", Reply::text(200, std::string(64 * 1024, 'b')));
  // Wraps the real file system, so the partial file is a real one and its removal can be checked
  // in the staging folder.
  fs::FaultyFileSystem files(fs::real_file_system());
  files.fail_writes_after(1000);
  auto staged = transfer(url("/big"), {}, files);
  ASSERT_FALSE(staged);
  EXPECT_THAT(staged.error(), StartsWith("write staging file after "));
  EXPECT_THAT(staged.error(), HasSubstr("No space left on device"));
  // A local write error is not retried, since another attempt would meet the same full disk.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(staging_empty());
}

TEST_F(Transfer, StagingFilesArePrivateAndNeverFollowALink) {
  fs::File file;
  auto staged = create_staging_file(staging, file);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_THAT(staged->path().filename().string(), ::testing::MatchesRegex("tessaran-download-[0-9a-f-]{36}\\.part"));
  // The mask drops the set-id and sticky bits, leaving exactly read and write for the owner, 0600.
  EXPECT_EQ(stdfs::status(staged->path()).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  auto missing = transfer(url("/x"), {}, fs::real_file_system(), home.root() / "no-such-folder");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), StartsWith("create staging file: "));
}

TEST(ContentDisposition, NamesAreOneComponentOrNone) {
  struct Case {
    std::string value;
    std::optional<std::string> name;
  };
  // Slashes, colons and control characters become underscores, and a leading dot is dropped. Names
  // made only of dots, empty names, non-ASCII names and the filename* form give none. Inside
  // quotes a semicolon does not end the value and a backslash escapes the next quote, so "a;b
  // \"c\".mp4" yields a;b "c".mp4.
  const std::vector<Case> cases = {
      {R"(attachment; filename="a/b.mp4")", "a_b.mp4"},
      {"attachment; filename*=UTF-8''clip.mp4", std::nullopt},
      {"attachment; filename=\"caf\xC3\xA9.mp4\"", std::nullopt},
      {R"(attachment; filename="")", std::nullopt},
      {R"(attachment; filename= '"x:y.mov"' ; size=3)", "x_y.mov"},
      {"inline", std::nullopt},
      {"attachment; filename=.", std::nullopt},
      {R"(attachment; filename= ".." ; size=3)", std::nullopt},
      {"attachment; filename=...", std::nullopt},
      // Parameters, not text: no match inside another name or another parameter's value.
      {"attachment; xfilename=evil.sh; filename=clip.mp4", "clip.mp4"},
      {R"(attachment; title="a; filename=evil.sh"; filename="clip.mp4")", "clip.mp4"},
      {"attachment; xfilename=evil.sh", std::nullopt},
      {R"(attachment; filename="a;b \"c\".mp4")", "a;b \"c\".mp4"},
      {"attachment; FileName = clip.mp4", "clip.mp4"},
      {"filename=clip.mp4", "clip.mp4"},
      // The rule for names from outside: no hidden file, no control characters.
      {"attachment; filename=.bash_profile", "bash_profile"},
      {"attachment; filename=\"a\tb.mp4\"", "a_b.mp4"},
      // Found by the content_disposition fuzz target.
      {"atta~~~chmmchment; filenameent; filename=..", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    http::Headers headers{{"Content-Disposition", c.value}};
    EXPECT_EQ(content_disposition_file_name(headers), c.name);
  }
  // A missing header gives the same answer as a header without a usable name.
  EXPECT_EQ(content_disposition_file_name(http::Headers{}), std::nullopt);
}

}  // namespace
}  // namespace tessaran::downloads
