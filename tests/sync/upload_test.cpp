#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/fs/faulty.h"
#include "base/log/log_capture.h"
#include "base/threads.h"
#include "framework/app.h"
#include "ledger_fixture.h"
#include "platform/headless/headless_platform.h"
#include "product_api/api_client.h"
#include "product_api/uploads.h"
#include "product_server.h"
#include "sync/local/link_folder.h"
#include "sync/sync.h"
#include "temp_home.h"

namespace tessaran::sync {
namespace {

namespace stdfs = std::filesystem;
using product_api::SyncError;
using tessaran::testing::ProductServer;
using tessaran::testing::Reply;
using Json = nlohmann::json;
using std::chrono::milliseconds;

// A wall clock fixed at 789 ns past a second (a jitter of 789 % 250 = 39 ms)
// whose sleeps return at once and are recorded.
class RecordingClock final : public Clock {
 public:
  // The clock is in force from construction to destruction, so a test just needs one in scope
  // while uploads run.
  RecordingClock() { set_clock_for_test(this); }
  ~RecordingClock() override { set_clock_for_test(nullptr); }
  SystemTime now_system() const override {
    return SystemTime(std::chrono::seconds(1'780'000'000)) + std::chrono::nanoseconds(789);
  }
  // Stands still, so a span measured with it comes out as zero.
  SteadyTime now_steady() const override { return SteadyTime(); }
  void sleep_for(std::chrono::nanoseconds duration) const override {
    // Sleeps are taken on other threads than the test's, so the lists are guarded. A sleep is cut
    // down to whole milliseconds.
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(std::chrono::duration_cast<milliseconds>(duration).count());
    sleepers_.push_back(threads::current_thread_name());
  }
  std::vector<std::int64_t> sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }
  // The name of the thread each sleep was taken on.
  std::vector<std::string> sleepers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleepers_;
  }

 private:
  // The Clock methods are const, so whatever they record has to be mutable.
  mutable std::mutex mutex_;
  mutable std::vector<std::int64_t> sleeps_;
  mutable std::vector<std::string> sleepers_;
};

std::string error_text(const SyncError& error) { return product_api::sync_error_message(error); }

// ---------------------------------------------------------------- classification

TEST(UploadClassify, ExtensionsSwitchesLimitsAndCapsInTheirOrder) {
  const std::string not_syncable =
      " files are not syncable yet (only images and video upload; audio/3D/documents are ignored in v1)";
  SyncFilters off_images;
  off_images.images = false;
  SyncFilters limit_10;
  limit_10.max_file_bytes = 10'485'760;
  SyncFilters limit_1m;
  // 1'000'000 / 1'048'576 is 0.95367431640625: the message shows the limit with all its digits,
  // while the file's size is rounded to one decimal.
  limit_1m.max_file_bytes = 1'000'000;
  SyncFilters limit_100;
  limit_100.max_file_bytes = 104'857'600;
  struct Case {
    std::string name;
    std::uint64_t size;
    SyncFilters filters;
    std::variant<UploadClass, std::string> expected;
  };
  // The extension is matched without regard to case, and a name that merely starts with a dot has
  // none. The order shows where two rules apply: the 100MB image with images off reports the
  // switch and not the 50MB cap. The 60MB image is under its folder's 100MB limit and so falls to
  // the cap. 52'428'800 bytes is exactly 50MB and passes; one byte more is refused, though it
  // still prints as 50.0MB.
  const std::vector<Case> cases = {
      {"IMG_0001.JPG", 10, {}, UploadClass{UploadKind::Image, "image/jpeg"}},
      {"clip.M4V", 10, {}, UploadClass{UploadKind::Video, "video/x-m4v"}},
      {"anim.GIF", 10, {}, UploadClass{UploadKind::Image, "image/gif"}},
      {"photo.avif", 10, {}, UploadClass{UploadKind::Image, "image/avif"}},
      {"a.mov", 10, {}, UploadClass{UploadKind::Video, "video/quicktime"}},
      {"README", 10, {}, std::string("file has no extension")},
      {".png", 10, {}, std::string("file has no extension")},
      {"archive.tar.gz", 10, {}, "\".gz\"" + not_syncable},
      {"photo.", 10, {}, "\".\"" + not_syncable},
      {"notes.TXT", 10, {}, "\".txt\"" + not_syncable},
      {"big.png", 52'428'800, {}, UploadClass{UploadKind::Image, "image/png"}},
      {"big.png", 52'428'801, {}, std::string("image exceeds the 50MB upload limit (50.0MB)")},
      {"big.mp4", 209'715'201, {}, std::string("video exceeds the 200MB upload limit (200.0MB)")},
      {"a.png", 15 * 1'048'576, limit_10, std::string("larger than this folder's 10MB per-file limit (15.0MB)")},
      {"a.png", 1'000'001, limit_1m,
       std::string("larger than this folder's 0.95367431640625MB per-file limit (1.0MB)")},
      {"a.png", 60 * 1'048'576, limit_100, std::string("image exceeds the 50MB upload limit (60.0MB)")},
      {"a.png", 100 * 1'048'576, off_images, std::string("images are turned off for this folder")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_upload_file(c.name, c.size, c.filters), c.expected) << c.name << " " << c.size;
  }
  // The limit is 2.5 x 1'048'576 = 2'621'440 bytes. One byte over is refused even though both
  // figures print as 2.5MB, and a size equal to the limit passes.
  EXPECT_EQ(check_per_file_limit(2'621'441, 2'621'440), "larger than this folder's 2.5MB per-file limit (2.5MB)");
  EXPECT_EQ(check_per_file_limit(5, 5), std::nullopt);
  // A limit of one byte is written out in plain digits, not with an exponent. The size is exactly
  // 1.25MB, a tie that the formatting rounds to the even digit, 1.2.
  EXPECT_EQ(check_per_file_limit(1'310'720, 1),
            "larger than this folder's 0.00000095367431640625MB per-file limit (1.2MB)");
}

// ---------------------------------------------------------------- API calls and upload_local_file

class UploadApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    product_api::set_api_base_for_test(product.api_base());
    product.add_project("P1", "Holiday");
    product.add_folder("F1", "Beach", "P1");
  }
  void TearDown() override { product_api::set_api_base_for_test(std::nullopt); }

  // Each call makes a new family, so two uploads in one test are not taken for the same one.
  UploadRequest image(std::string bytes = "png-bytes") {
    return UploadRequest{std::move(bytes), "F1", "IMG_0001", "IMG_0001.png", "image/png", new_family_text(),
                         UploadKind::Image};
  }
  // Matches the method as well as the path, so a GET on the same path is not counted as the POST
  // or PUT a test asks about.
  std::size_t count(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& request : product.requests_to(path)) n += request.method == method ? 1 : 0;
    return n;
  }

  ProductServer product;
  TransferContext context;
  // Declared last, so it is destroyed first and the clock is put back before the server and the
  // context go.
  RecordingClock recording;
};

TEST_F(UploadApiTest, PresignBodyAndStrictAnswer) {
  auto slot = product_api::presign_upload(context.api, std::nullopt);
  ASSERT_TRUE(slot) << error_text(slot.error());
  auto typed = product_api::presign_upload(context.api, std::string("image/png"));
  ASSERT_TRUE(typed);
  const auto sent = product.requests_to("/temporal-upload-url");
  ASSERT_EQ(sent.size(), 2u);
  // With no type the field is left out altogether, not sent as null.
  EXPECT_EQ(sent[0].body, "{}");
  EXPECT_EQ(sent[1].body, R"({"mime_type":"image/png"})");

  // Unknown fields are ignored, and the next line shows that an array in field order is read as
  // well.
  EXPECT_EQ(product_api::read_presign(R"({"upload_url":"u","path":"p","extra":1})"), (product_api::Presign{"u", "p"}));
  EXPECT_EQ(product_api::read_presign(R"(["u","p"])"), (product_api::Presign{"u", "p"}));
  product.script("POST", "/temporal-upload-url", Reply::json(200, R"({"upload_url":"u"})"));
  auto missing = product_api::presign_upload(context.api, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("could not parse API response: missing field `path`"))
      << missing.error().text();
  // A repeated field is an error here, where many JSON readers would quietly keep one of the two
  // values.
  product.script("POST", "/temporal-upload-url", Reply::json(200, R"({"upload_url":"u","upload_url":"v","path":"p"})"));
  auto twice = product_api::presign_upload(context.api, std::nullopt);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().text().starts_with("could not parse API response: duplicate field `upload_url`"));
}

TEST_F(UploadApiTest, VerifyIsTrueOnlyForABooleanExists) {
  // A missing field, a wrong type or a body that is not an object is an answer of "no", not an
  // error. The text "true" does not count as true.
  for (const auto& [body, expected] : std::vector<std::pair<std::string, bool>>{{R"({"exists":true})", true},
                                                                                {R"({"exists":"true"})", false},
                                                                                {R"({"exists":null})", false},
                                                                                {"{}", false},
                                                                                {"[true]", false}}) {
    product.script("POST", "/temporal-upload-url/verify", Reply::json(200, body));
    auto verified = product_api::verify_upload(context.api, "tmp/x");
    ASSERT_TRUE(verified) << body;
    EXPECT_EQ(*verified, expected) << body;
  }
}

TEST_F(UploadApiTest, PutSendsOnlyContentTypeAndMapsItsAnswers) {
  auto slot = product_api::presign_upload(context.api, std::string("image/png"));
  ASSERT_TRUE(slot);
  ASSERT_TRUE(product_api::upload_to_presigned_url("abc", slot->upload_url, "image/png"));
  const auto puts = product.http().requests();
  const auto& put = puts.back();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.header("Content-Type"), "image/png");
  // The PUT goes to storage by a signed URL, so the cookie and the browser-like headers of the API
  // calls must not go along.
  for (const char* absent : {"Cookie", "User-Agent", "Referer", "Accept-Language", "Sec-Fetch-Mode"}) {
    EXPECT_FALSE(put.header(absent)) << absent;
  }
  EXPECT_EQ(product.uploaded_bytes(slot->path), "abc");

  const std::string url = product.http().url("api.tessaran.test", "/storage/other?X-Signature=secret");
  product.http().script("PUT", "/storage/other", Reply::text(503, "<html><body>down</body></html>"));
  auto html = product_api::upload_to_presigned_url("abc", url, "image/png");
  // The page sent as the error body is dropped from the message, which ends after the colon.
  EXPECT_EQ(html.error(), SyncError::api("upload PUT failed with HTTP 503: "));
  product.http().script("PUT", "/storage/other", Reply::text(503, "<html><body>down</body></html>"));
  // The same answer through the lower call with First300 keeps the start of the body, HTML
  // included.
  auto kept = product_api::put_presigned_bytes(*uploader_http_client(), "abc", url, "image/png",
                                               product_api::PutSnippet::First300);
  EXPECT_EQ(kept.error(), SyncError::api("upload PUT failed with HTTP 503: <html><body>down</body></html>"));
  product.http().script("PUT", "/storage/other", Reply::too_many_requests("5"));
  EXPECT_EQ(product_api::upload_to_presigned_url("abc", url, "image/png").error(), SyncError::rate_limited());
  // The redirect is not followed: it comes back as a failed PUT with its own status.
  product.http().script("PUT", "/storage/other", Reply::redirect(307, "https://other.tessaran.test/x"));
  auto redirected = product_api::upload_to_presigned_url("abc", url, "image/png");
  ASSERT_FALSE(redirected);
  EXPECT_TRUE(redirected.error().text().starts_with("upload PUT failed with HTTP 307"));

  // Not https: refused before anything is sent, and the signed URL is never shown.
  const std::size_t before = product.http().requests().size();
  for (const std::string bad : {"http://api.tessaran.test/storage/x?X-Signature=secret",
                                "file:///tmp/x?X-Signature=secret", "not a url X-Signature=secret"}) {
    auto refused = product_api::upload_to_presigned_url("abc", bad, "image/png");
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().text().starts_with("upload PUT failed: ")) << refused.error().text();
    EXPECT_EQ(refused.error().text().find("secret"), std::string::npos) << refused.error().text();
  }
  // The server's request count is unchanged, so the refusals came before sending.
  EXPECT_EQ(product.http().requests().size(), before);
}

TEST_F(UploadApiTest, FiveRateLimitsThenASlotGiveTheFiveWaitsAndSixFail) {
  product.script("POST", "/temporal-upload-url", Reply::too_many_requests(std::nullopt), 5);
  auto identifier = block_on_upload(upload_local_file(context, image()));
  ASSERT_TRUE(identifier) << error_text(identifier.error());
  // The waits are 1500, 3000, 6000 and 12000 ms, then 20000 where doubling would give 24000, each
  // with the clock's 39 ms of jitter on top.
  EXPECT_EQ(recording.sleeps(), (std::vector<std::int64_t>{1539, 3039, 6039, 12039, 20039}));
  ASSERT_TRUE(product.creation(*identifier));
  EXPECT_EQ(count("PUT", "/projects/bulk/folders/F1/move-to"), 1u);

  product.script("POST", "/temporal-upload-url", Reply::too_many_requests(std::nullopt), 6);
  auto limited = block_on_upload(upload_local_file(context, image()));
  EXPECT_EQ(limited.error(), SyncError::rate_limited());
  // Five more waits for six 429 answers: the sixth ends the upload without another sleep.
  EXPECT_EQ(recording.sleeps().size(), 10u);
}

// The waits between tries are timers by the clock in force: none is a blocking-pool
// thread asleep (the runtime's pool threads are "<name>-blocking-<n>").
TEST_F(UploadApiTest, TheWaitsBetweenTriesHoldNoPoolThread) {
  product.script("POST", "/temporal-upload-url", Reply::too_many_requests(std::nullopt), 2);
  product.script("PUT", "/projects/bulk/folders/F1/move-to", Reply::json(500, R"({"message":"x"})"));
  // The first lookup does not show the creation, which forces one wait between lookups.
  product.set_family_lookups_before_visible(1);
  UploadRequest video{"mp4-bytes", "F1", "clip", "clip.mp4", "video/mp4", new_family_text(), UploadKind::Video};
  auto identifier = block_on_upload(upload_local_file(context, std::move(video)));
  ASSERT_TRUE(identifier) << error_text(identifier.error());
  // Presign twice, the family lookup once, the filing once: the same waits as ever.
  EXPECT_EQ(recording.sleeps(), (std::vector<std::int64_t>{1539, 3039, 439, 839}));
  const auto sleepers = recording.sleepers();
  ASSERT_EQ(sleepers.size(), 4u);
  for (const std::string& name : sleepers) EXPECT_EQ(name.find("-blocking-"), std::string::npos) << name;
}

TEST_F(UploadApiTest, RateLimitOnThePutEndsAtOnce) {
  product.script("POST", "/temporal-upload-url",
                 Reply::json(200, fmt::format(R"({{"upload_url":"{}","path":"tmp/limited"}})",
                                              product.http().url("api.tessaran.test", "/storage/limited"))));
  // Unlike a 429 on the presign, this one is not tried again: the upload ends with no sleep and
  // without reaching the verify.
  product.http().script("PUT", "/storage/limited", Reply::too_many_requests("1"));
  auto limited = block_on_upload(upload_local_file(context, image()));
  EXPECT_EQ(limited.error(), SyncError::rate_limited());
  EXPECT_TRUE(recording.sleeps().empty());
  EXPECT_EQ(count("POST", "/temporal-upload-url/verify"), 0u);
}

// A pooled step that throws is named by what it was doing: a request (whose cookie
// lookup runs first) or the read of the local file.
TEST_F(UploadApiTest, AStepThatThrowsIsNamedByItsTask) {
  // The lookup runs before the request is sent, so the throw comes up in the first API call of the
  // upload.
  context.api.cookie_header = [](const Url&) -> Result<std::string> { throw std::runtime_error("cookie store gone"); };
  auto request = block_on_upload(upload_local_file(context, image()));
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().kind(), SyncError::Kind::Api);
  EXPECT_TRUE(request.error().text().starts_with("cookie lookup task panicked: ")) << request.error().text();
  EXPECT_NE(request.error().text().find("cookie store gone"), std::string::npos) << request.error().text();
  // Cleared so that the second upload gets past its requests and reaches the file.
  context.api.cookie_header = nullptr;

  tessaran::testing::TempDir home;
  const stdfs::path file = home.path() / "IMG_0002.png";
  std::ofstream(file) << "png-bytes";
  fs::FaultyFileSystem faulty;
  // The hook runs as the file is opened, so the failure belongs to the read of the file and is
  // reported as Io, not Api.
  faulty.add(fs::Fault{.op = fs::Op::OpenBeneath, .before = [] { throw std::runtime_error("disk gone"); }});
  UploadRequest from_disk = image();
  // The 9 is the length of "png-bytes"; the size is stated by the caller along with the path.
  from_disk.bytes = UploadFile{file, 9, "", &faulty, home.path()};
  auto read = block_on_upload(upload_local_file(context, std::move(from_disk)));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), SyncError::Kind::Io);
  EXPECT_TRUE(read.error().text().starts_with("file read task panicked: ")) << read.error().text();
  EXPECT_NE(read.error().text().find("disk gone"), std::string::npos) << read.error().text();
}

// A read of the file that throws or fails while curl pulls the PUT's body ends the PUT with
// that read's error; the client's pooled handle is whole for the next upload.
TEST_F(UploadApiTest, AReadThatThrowsOrFailsDuringThePutEndsItWithTheRead) {
  tessaran::testing::TempDir home;
  const stdfs::path file = home.path() / "IMG_0003.png";
  // 1 << 20 is 1'048'576 bytes, or 16 reads of 64 KiB, so the faults that skip 3 or 5 reads strike
  // after part of the body has been read.
  const std::string bytes(1 << 20, 'p');  // many reads of 64 KiB
  std::ofstream(file, std::ios::binary) << bytes;
  struct Case {
    const char* name;
    fs::Fault fault;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"throws at the first read",
       {.op = fs::Op::Read, .before = [] { throw std::runtime_error("disk gone"); }},
       "disk gone"},
      {"throws mid-file",
       {.op = fs::Op::Read, .skip = 5, .before = [] { throw std::runtime_error("cable out"); }},
       "cable out"},
      {"fails mid-file", {.op = fs::Op::Read, .error = EIO, .skip = 3}, "Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::FaultyFileSystem faulty;
    faulty.add(c.fault);
    UploadRequest from_disk = image();
    from_disk.bytes = UploadFile{file, bytes.size(), "", &faulty, home.path()};
    auto read = block_on_upload(upload_local_file(context, std::move(from_disk)));
    ASSERT_FALSE(read);
    // The error is the read's own, with the file's path and the cause, and not the broken transfer
    // that curl sees.
    EXPECT_EQ(read.error(), SyncError::io(fmt::format("{}{}: {}", kUnreadableWhileSent, file.string(), c.detail)))
        << error_text(read.error());
  }
  // The failed PUTs must not be followed by a verify or a creation.
  EXPECT_EQ(count("POST", "/temporal-upload-url/verify"), 0u);
  EXPECT_EQ(count("POST", "/creations"), 0u);

  // The same context as in the three failed uploads, now with the real file system, so this one
  // succeeds only if they left the client usable.
  UploadRequest whole = image();
  whole.bytes = UploadFile{file, bytes.size(), "", &fs::real_file_system(), home.path()};
  auto identifier = block_on_upload(upload_local_file(context, std::move(whole)));
  ASSERT_TRUE(identifier) << error_text(identifier.error());
  const auto verified = product.requests_to("/temporal-upload-url/verify");
  // One verify in the whole test, from the upload that worked.
  ASSERT_EQ(verified.size(), 1u);
  // The slot's path is chosen by the server, so it is read out of the verify request. The strings
  // are compared inside EXPECT_TRUE, so a mismatch does not print a megabyte of text.
  EXPECT_TRUE(product.uploaded_bytes(Json::parse(verified[0].body).at("path").get<std::string>()) == bytes);
}

// A presign asked while the decision hashed the file is taken when it is for the class the
// file goes up as; one for another class, or one that failed, is asked anew.
TEST_F(UploadApiTest, AnEarlyPresignIsTakenOnlyForItsClassAndWhenItSucceeded) {
  struct Case {
    const char* name;
    std::string early_mime;
    bool early_fails;
    std::size_t presigns;  // what the server saw in all
  };
  // The early presign is counted too: 1 means that it was used, and 2 that the upload asked for a
  // slot of its own after it.
  const std::vector<Case> cases = {
      {"same class", "image/png", false, 1},
      {"another class", "image/jpeg", false, 2},
      {"failed", "image/png", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One server serves the three cases, so counts are taken beforehand and the differences
    // compared.
    const std::size_t presigns_before = product.requests_to("/temporal-upload-url").size();
    const std::size_t verifies_before = product.requests_to("/temporal-upload-url/verify").size();
    const std::size_t creations_before = count("POST", "/creations");
    // The early presign is the next request on this path, so it takes this reply, and the upload's
    // own presign then gets a normal answer.
    if (c.early_fails) product.script("POST", "/temporal-upload-url", Reply::json(500, "{}"));
    // Started on a thread of the blocking pool, with the test waiting for it. The check below
    // covers both the task's outcome and the presign it returns.
    auto early = runtime::global().spawn_blocking([&] { return start_early_presign(context, c.early_mime); }).wait();
    ASSERT_TRUE(early && *early);
    UploadRequest request = image();
    // The presign is moved into the request, so one early presign can serve one upload.
    request.early_presign = std::move(**early);
    auto identifier = block_on_upload(upload_local_file(context, std::move(request)));
    ASSERT_TRUE(identifier) << error_text(identifier.error());
    const auto presigns = product.requests_to("/temporal-upload-url");
    ASSERT_EQ(presigns.size() - presigns_before, c.presigns);
    const auto verified = product.requests_to("/temporal-upload-url/verify");
    ASSERT_EQ(verified.size() - verifies_before, 1u);
    // The last verify names the slot that was really used; the bytes must be there and not in an
    // early slot that was set aside.
    const std::string path = Json::parse(verified.back().body).at("path").get<std::string>();
    EXPECT_EQ(product.uploaded_bytes(path), "png-bytes");
    EXPECT_EQ(count("POST", "/creations") - creations_before, 1u);
  }
}

// The verify goes out as the server answers the PUT, beside the digest of what was sent: bytes
// other than the decided ones still make no creation.
TEST_F(UploadApiTest, BytesOtherThanTheDecidedOnesMakeNoCreation) {
  tessaran::testing::TempDir home;
  const stdfs::path file = home.path() / "IMG_0004.png";
  const std::string bytes(1 << 20, 'q');
  std::ofstream(file, std::ios::binary) << bytes;
  UploadRequest other = image();
  other.bytes = UploadFile{file, bytes.size(), std::string(64, '0'), &fs::real_file_system(), home.path()};
  auto changed = block_on_upload(upload_local_file(context, std::move(other)));
  ASSERT_FALSE(changed);
  // The mismatch ends the upload with its own text. Verifies are not counted, because one may
  // already have gone out by then.
  EXPECT_EQ(changed.error(), SyncError::io(std::string(kChangedWhileSent))) << error_text(changed.error());
  EXPECT_EQ(count("POST", "/creations"), 0u);
}

TEST_F(UploadApiTest, AnUnverifiedUploadMakesNoCreation) {
  // The text "true" is not a boolean, so the bytes count as not stored even though the PUT
  // succeeded.
  product.script("POST", "/temporal-upload-url/verify", Reply::json(200, R"({"exists":"true"})"));
  auto failed = block_on_upload(upload_local_file(context, image()));
  EXPECT_EQ(failed.error(), SyncError::api("temporal upload could not be verified in the bucket"));
  EXPECT_EQ(count("POST", "/creations"), 0u);
  // An answer of "no" is final: the verify is not asked again.
  EXPECT_EQ(count("POST", "/temporal-upload-url/verify"), 1u);
}

TEST_F(UploadApiTest, ImageCreationNeedsANumericIdAndIsFiledWithItsHeader) {
  // An identifier alone is not enough, because the filing call sends numeric ids.
  product.script("POST", "/creations", Reply::json(200, R"({"identifier":"abc"})"));
  EXPECT_EQ(block_on_upload(upload_local_file(context, image())).error(),
            SyncError::api("created image creation has no numeric id"));

  // The id may come as text: "123" is accepted here and goes out as the number 123 in the filing
  // body below.
  product.script("POST", "/creations", Reply::json(200, R"({"id":"123","identifier":"abc"})"));
  product.script("PUT", "/projects/bulk/folders/F1/move-to", Reply::json(200, "{}"));
  auto filed = block_on_upload(upload_local_file(context, image()));
  ASSERT_TRUE(filed) << error_text(filed.error());
  EXPECT_EQ(*filed, "abc");
  const auto moves = product.requests_to("/projects/bulk/folders/F1/move-to");
  EXPECT_EQ(moves.back().body, R"({"files_external_ids":[123]})");
  const auto creation = product.requests_to("/creations").back();
  EXPECT_EQ(creation.header("X-Folder-Reference"), "F1");
  const Json body = Json::parse(creation.body);
  EXPECT_EQ(body["tool"], "upload");
  // The name is the title without its extension, and the metadata holds nothing else.
  EXPECT_EQ(body["metadata"], Json({{"name", "IMG_0001"}}));
}

TEST_F(UploadApiTest, FilingRetriesTwiceAndStopsOnAnExpiredSession) {
  // Two scripted replies are taken in turn, so the first try meets the 429 and the second the 500.
  product.script("PUT", "/projects/bulk/folders/F1/move-to", Reply::too_many_requests(std::nullopt));
  product.script("PUT", "/projects/bulk/folders/F1/move-to", Reply::json(500, R"({"message":"x"})"));
  auto creation = product.add_file("F1", {});
  const auto id = json_value_as_i64(nlohmann::ordered_json::parse(product.creation(creation)->at("id").dump())).value();
  EXPECT_TRUE(block_on_upload(file_upload_into_folder(context, "F1", id)));
  // 800 + 39 and 1600 + 39: a rate limit and a server error wait by the same doubling steps, and
  // the third try succeeds.
  EXPECT_EQ(recording.sleeps(), (std::vector<std::int64_t>{839, 1639}));
  product.script("PUT", "/projects/bulk/folders/F1/move-to", Reply::json(401, "{}"));
  // An expired session is not retried: the count of sleeps stays at 2.
  EXPECT_EQ(block_on_upload(file_upload_into_folder(context, "F1", id)).error(), SyncError::session_expired());
  EXPECT_EQ(recording.sleeps().size(), 2u);
  ASSERT_TRUE(product_api::move_creations_to_folder(context.api, "F1", {id}));
  product.script("PUT", "/projects/bulk/folders/F1/move-to", Reply::json(200, "{}"));
  // Ids are signed numbers sent in the order given, several in one request.
  ASSERT_TRUE(product_api::move_creations_to_folder(context.api, "F1", {17, -3}));
  EXPECT_EQ(product.requests_to("/projects/bulk/folders/F1/move-to").back().body, R"({"files_external_ids":[17,-3]})");
}

TEST_F(UploadApiTest, AVideoShownOnTheThirdLookupIsFiledAndOneNeverShownFailsAfterFour) {
  product.set_family_lookups_before_visible(2);
  UploadRequest video{"mp4-bytes", "F1", "clip", "clip.mp4", "video/mp4", new_family_text(), UploadKind::Video};
  const std::string family = video.family;
  auto identifier = block_on_upload(upload_local_file(context, video));
  ASSERT_TRUE(identifier) << error_text(identifier.error());
  EXPECT_EQ(product.requests_to("/creations/" + family).size(), 3u);
  // Two waits between three lookups, both 400 + 39: this delay does not grow, unlike the ones for
  // presigning and filing.
  EXPECT_EQ(recording.sleeps(), (std::vector<std::int64_t>{439, 439}));
  bool filed = false;
  // Looks in the folder itself, so a creation that was made but not filed would fail here.
  for (const Json& file : product.folder_files("F1")) filed |= file["creation"]["identifier"] == *identifier;
  EXPECT_TRUE(filed);
  const auto sent = product.requests_to("/video/upload/video");
  ASSERT_EQ(sent.size(), 1u);
  const Json body = Json::parse(sent[0].body);
  // The field goes out as the text "false", not as a JSON boolean.
  EXPECT_EQ(body["preventCreation"], "false");
  EXPECT_EQ(body["original_name"], "clip.mp4");

  // Ten is more than the upload will wait for: it gives up after the fourth lookup, with the
  // family named in the error.
  product.set_family_lookups_before_visible(10);
  UploadRequest hidden{"mp4-bytes", "F1", "clip", "clip.mp4", "video/mp4", new_family_text(), UploadKind::Video};
  const std::string hidden_family = hidden.family;
  auto failed = block_on_upload(upload_local_file(context, hidden));
  EXPECT_EQ(failed.error(),
            SyncError::api(fmt::format("creation for family {} did not appear after upload", hidden_family)));
  EXPECT_EQ(product.requests_to("/creations/" + hidden_family).size(), 4u);

  // A 419 counts as an expired session, as the 401 does when filing.
  product.script("POST", "/video/upload/video", Reply::json(419, "{}"));
  UploadRequest expired{"mp4-bytes", "F1", "clip", "clip.mp4", "video/mp4", new_family_text(), UploadKind::Video};
  EXPECT_EQ(block_on_upload(upload_local_file(context, expired)).error(), SyncError::session_expired());
}

TEST_F(UploadApiTest, VideoRequestHeadersGoOutInOrderOnTheWire) {
  context.user_agent = [](bool) { return "WebKit/1 " + product_api::default_api_user_agent(); };
  // Also checks the URL the cookies are asked for. The empty answer still has to give a Cookie
  // line on the wire, which the list at the end expects.
  context.api.cookie_header = [](const Url& url) -> Result<std::string> {
    EXPECT_EQ(url.href(), "https://api.tessaran.test/app/api/video/upload/video");
    return std::string();
  };
  auto request = video_upload_request(context, "fam", "clip.mp4", "tmp/x");
  ASSERT_TRUE(request);
  EXPECT_EQ(std::get<std::string>(request->body),
            R"({"family":"fam","original_name":"clip.mp4","preventCreation":"false","temporal_path":"tmp/x"})");

  // The stand-in's HTTP library forgets header order: read it from a bare socket.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one; getsockname then fills it in for the
  // request's URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  ::listen(listener, 1);
  std::string head;
  std::thread server([&] {
    const int connection = ::accept(listener, nullptr, nullptr);
    char buffer[4096];
    // Reads until the blank line that ends the headers, since they may arrive in several pieces. A
    // closed or failed connection ends the loop as well.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string answer = "HTTP/1.1 419 Expired\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(connection);
  });
  // Only the URL is swapped, after the request was built, so the cookie lookup and the Referer
  // still belong to the real address.
  request->url = fmt::format("http://127.0.0.1:{}/app/api/video/upload/video", ntohs(address.sin_port));
  auto plain = http::Client::build({});
  ASSERT_TRUE(plain);
  EXPECT_EQ(send_video_upload_on(*plain, *request).error(), SyncError::session_expired());
  // The thread writes head, so it must have ended before head is read here.
  server.join();
  ::close(listener);
  std::vector<std::string> lines;
  std::size_t start = head.find("\r\n") + 2;
  // Starts after the request line and stops at the blank line, where the next line end is found at
  // the start position itself.
  for (std::size_t end; (end = head.find("\r\n", start)) != std::string::npos && end != start; start = end + 2) {
    std::string line = head.substr(start, end - start);
    // Host holds this run's port, so it cannot be compared with fixed text; Content-Length is left
    // out of the comparison too.
    if (!line.starts_with("Host:") && !line.starts_with("Content-Length:")) lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Accept: application/json", "Cookie:", "Content-Type: application/json",
                                             "Referer: https://api.tessaran.test/app",
                                             "User-Agent: WebKit/1 " + product_api::default_api_user_agent()}));
}

// ---------------------------------------------------------------- ledger records

class UploadRecordsTest : public testing::LedgerFixture {
 protected:
  // Rows differ in family, state and identifier but share the folder F1 and the file a.png. An
  // empty identifier is stored as NULL. The values are pasted into the SQL, so they must not
  // contain quotes.
  void add_up_row(const std::string& family, const std::string& state, const std::string& sqid = "") {
    exec(
        fmt::format("INSERT INTO entries (folder_reference, direction, family_uuid, local_rel_path, state, "
                    "creation_sqid, created_at, updated_at) VALUES ('F1', 'up', '{}', 'a.png', '{}', {}, 1, 1)",
                    family, state, sqid.empty() ? "NULL" : "'" + sqid + "'"));
  }
};

TEST_F(UploadRecordsTest, StateByFamilyKeepsTheIdentifierAndTouchesEveryRow) {
  add_up_row("fam", "done", "abc");
  add_up_row("fam", "pending");
  // Without an identifier just the state changes: both rows become failed, and the first keeps its
  // "abc".
  ASSERT_TRUE(set_upload_state_by_family(*ledger, "fam", "failed", std::nullopt));
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM entries WHERE state = 'failed'"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM entries WHERE creation_sqid = 'abc'"), 1);
  // A given identifier overwrites the old one and also fills the row that had none.
  ASSERT_TRUE(set_upload_state_by_family(*ledger, "fam", "done", std::string("xyz")));
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM entries WHERE creation_sqid = 'xyz' AND state = 'done'"), 2);
  // A family with no rows is a success that changes nothing.
  EXPECT_TRUE(set_upload_state_by_family(*ledger, "nobody", "done", std::nullopt));
}

TEST_F(UploadRecordsTest, AFileKeepsOneErrorRowAndClearingCounts) {
  ASSERT_TRUE(record_file_error(*ledger, "F1", "sub/a.png", "first"));
  ASSERT_TRUE(record_file_error(*ledger, "F1", "sub/a.png", "second"));
  auto rows = query_recent_activity(*ledger, 10);
  ASSERT_TRUE(rows);
  // The second error for the same folder and path takes the place of the first, so one row is left
  // with the newer text.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].file_name, "a.png");
  EXPECT_EQ((*rows)[0].detail, "second");
  // Clearing goes by the file name shown in the list, "a.png", and not by the path "sub/a.png"
  // that was recorded. The result is the number of rows removed, so a second call gives 0.
  EXPECT_EQ(clear_file_error_activity(*ledger, "F1", "a.png"), 1);
  EXPECT_EQ(clear_file_error_activity(*ledger, "F1", "a.png"), 0);
}

// At the engine's end the resume goes no further: the rows left stay pending for the next
// start, instead of each being tried (and failing, with a warning each) while the end waits.
TEST_F(UploadRecordsTest, ResumingEndsAtOnceWhenTheEngineStops) {
  for (const char* family : {"fam-1", "fam-2", "fam-3"}) add_up_row(family, "pending");
  const auto folder = dir.path() / "Folder";
  std::filesystem::create_directories(folder);
  // The file exists, so a missing file cannot be what ends the resume.
  std::ofstream(folder / "a.png") << "a picture";
  SyncLink link;
  link.folder_reference = "F1";
  link.local_path = folder.string();
  TransferContext context;
  // The stop flag is up before the resume begins, so no row should be tried.
  context.api.stop = std::make_shared<std::atomic<bool>>(true);
  log::LogCapture capture;
  EXPECT_FALSE(block_on_upload(resume_pending_uploads(context, *ledger, link, fs::real_file_system())));
  // The call fails, yet the three rows keep their state for a later start.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entries WHERE state = 'pending'"), 3);
  for (const std::string& message : capture.messages()) {
    EXPECT_EQ(message.find("resuming pending upload failed"), std::string::npos) << message;
  }
}

// The link's folder replaced (renamed away, another folder with the same file put in its
// place), or no safe opening below it: the resume fails with why, and every row stays
// pending for the folder's return instead of failing as if its file were gone.
TEST_F(UploadRecordsTest, ResumingWaitsWhileTheFolderIsNotTheOneLinked) {
  for (const char* family : {"fam-1", "fam-2"}) add_up_row(family, "pending");
  const auto folder = dir.path() / "Folder";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "a.png") << "a picture";
  SyncLink link;
  link.folder_reference = "F1";
  link.local_path = folder.string();
  TransferContext context;
  {
    // Acts like a kernel without the openat2 call, so the safe way of opening files below the
    // folder is not there.
    fs::set_openat2_refused_for_test(ENOSYS);
    auto resumed = block_on_upload(resume_pending_uploads(context, *ledger, link, fs::real_file_system()));
    // Switched back before the first assertion, since a failing ASSERT leaves the test and would
    // keep the refusal on for later tests.
    fs::set_openat2_refused_for_test(0);
    ASSERT_FALSE(resumed);
    EXPECT_NE(resumed.error().text().find("does not let Tessaran open files safely"), std::string::npos)
        << resumed.error().text();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM entries WHERE state = 'pending'"), 2);
  }
  auto identity = link_folder_identity(folder);
  ASSERT_TRUE(identity);
  // The identity is read from the folder while it is still the original, and is then what the path
  // must match.
  expect_link_folder(folder, *identity);
  std::filesystem::rename(folder, dir.path() / "Away");
  std::filesystem::create_directories(folder);
  // The new folder has the same path and a file of the same name, so the folder's identity is the
  // one thing that tells them apart.
  std::ofstream(folder / "a.png") << "someone else's picture";
  auto resumed = block_on_upload(resume_pending_uploads(context, *ledger, link, fs::real_file_system()));
  // The expectation is kept outside this test's objects, so it is withdrawn before an assertion
  // can end the test.
  expect_link_folder(folder, std::nullopt);
  ASSERT_FALSE(resumed);
  EXPECT_NE(resumed.error().text().find("was replaced or moved"), std::string::npos) << resumed.error().text();
  // Both rows are still pending, so neither was marked failed over the other folder's file.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entries WHERE state = 'pending'"), 2);
}

}  // namespace
}  // namespace tessaran::sync
