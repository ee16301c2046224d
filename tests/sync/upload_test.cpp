#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/fs/faulty.h"
#include "base/threads.h"
#include "framework/app.h"
#include "ledger_fixture.h"
#include "platform/headless/headless_platform.h"
#include "product_api/api_client.h"
#include "product_api/uploads.h"
#include "product_server.h"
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

void write_file(const stdfs::path& path, std::string_view bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A wall clock fixed at 789 ns past a second (a jitter of 789 % 250 = 39 ms)
// whose sleeps return at once and are recorded.
class RecordingClock final : public Clock {
 public:
  RecordingClock() { set_clock_for_test(this); }
  ~RecordingClock() override { set_clock_for_test(nullptr); }
  SystemTime now_system() const override {
    return SystemTime(std::chrono::seconds(1'780'000'000)) + std::chrono::nanoseconds(789);
  }
  SteadyTime now_steady() const override { return SteadyTime(); }
  void sleep_for(std::chrono::nanoseconds duration) const override {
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
  limit_1m.max_file_bytes = 1'000'000;
  SyncFilters limit_100;
  limit_100.max_file_bytes = 104'857'600;
  struct Case {
    std::string name;
    std::uint64_t size;
    SyncFilters filters;
    std::variant<UploadClass, std::string> expected;
  };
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
  EXPECT_EQ(check_per_file_limit(2'621'441, 2'621'440), "larger than this folder's 2.5MB per-file limit (2.5MB)");
  EXPECT_EQ(check_per_file_limit(5, 5), std::nullopt);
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

  UploadRequest image(std::string bytes = "png-bytes") {
    return UploadRequest{std::move(bytes), "F1", "IMG_0001", "IMG_0001.png", "image/png", new_family_text(),
                         UploadKind::Image};
  }
  std::size_t count(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& request : product.requests_to(path)) n += request.method == method ? 1 : 0;
    return n;
  }

  ProductServer product;
  TransferContext context;
  RecordingClock recording;
};

TEST_F(UploadApiTest, PresignBodyAndStrictAnswer) {
  auto slot = product_api::presign_upload(context.api, std::nullopt);
  ASSERT_TRUE(slot) << error_text(slot.error());
  auto typed = product_api::presign_upload(context.api, std::string("image/png"));
  ASSERT_TRUE(typed);
  const auto sent = product.requests_to("/temporal-upload-url");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, "{}");
  EXPECT_EQ(sent[1].body, R"({"mime_type":"image/png"})");

  EXPECT_EQ(product_api::read_presign(R"({"upload_url":"u","path":"p","extra":1})"), (product_api::Presign{"u", "p"}));
  EXPECT_EQ(product_api::read_presign(R"(["u","p"])"), (product_api::Presign{"u", "p"}));
  product.script("POST", "/temporal-upload-url", Reply::json(200, R"({"upload_url":"u"})"));
  auto missing = product_api::presign_upload(context.api, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("could not parse API response: missing field `path`"))
      << missing.error().text();
  product.script("POST", "/temporal-upload-url", Reply::json(200, R"({"upload_url":"u","upload_url":"v","path":"p"})"));
  auto twice = product_api::presign_upload(context.api, std::nullopt);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().text().starts_with("could not parse API response: duplicate field `upload_url`"));
}

TEST_F(UploadApiTest, VerifyIsTrueOnlyForABooleanExists) {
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
  for (const char* absent : {"Cookie", "User-Agent", "Referer", "Accept-Language", "Sec-Fetch-Mode"}) {
    EXPECT_FALSE(put.header(absent)) << absent;
  }
  EXPECT_EQ(product.uploaded_bytes(slot->path), "abc");

  const std::string url = product.http().url("api.tessaran.test", "/storage/other?X-Signature=secret");
  product.http().script("PUT", "/storage/other", Reply::text(503, "<html><body>down</body></html>"));
  auto html = product_api::upload_to_presigned_url("abc", url, "image/png");
  EXPECT_EQ(html.error(), SyncError::api("upload PUT failed with HTTP 503: "));
  product.http().script("PUT", "/storage/other", Reply::text(503, "<html><body>down</body></html>"));
  auto kept = product_api::put_presigned_bytes(*uploader_http_client(), "abc", url, "image/png",
                                               product_api::PutSnippet::First300);
  EXPECT_EQ(kept.error(), SyncError::api("upload PUT failed with HTTP 503: <html><body>down</body></html>"));
  product.http().script("PUT", "/storage/other", Reply::too_many_requests("5"));
  EXPECT_EQ(product_api::upload_to_presigned_url("abc", url, "image/png").error(), SyncError::rate_limited());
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
  EXPECT_EQ(product.http().requests().size(), before);
}

TEST_F(UploadApiTest, FiveRateLimitsThenASlotGiveTheFiveWaitsAndSixFail) {
  product.script("POST", "/temporal-upload-url", Reply::too_many_requests(std::nullopt), 5);
  auto identifier = block_on_upload(upload_local_file(context, image()));
  ASSERT_TRUE(identifier) << error_text(identifier.error());
  EXPECT_EQ(recording.sleeps(), (std::vector<std::int64_t>{1539, 3039, 6039, 12039, 20039}));
  ASSERT_TRUE(product.creation(*identifier));
  EXPECT_EQ(count("PUT", "/projects/bulk/folders/F1/move-to"), 1u);

  product.script("POST", "/temporal-upload-url", Reply::too_many_requests(std::nullopt), 6);
  auto limited = block_on_upload(upload_local_file(context, image()));
  EXPECT_EQ(limited.error(), SyncError::rate_limited());
  EXPECT_EQ(recording.sleeps().size(), 10u);
}

// The waits between tries are timers by the clock in force: none is a blocking-pool
// thread asleep (the runtime's pool threads are "<name>-blocking-<n>").
TEST_F(UploadApiTest, TheWaitsBetweenTriesHoldNoPoolThread) {
  product.script("POST", "/temporal-upload-url", Reply::too_many_requests(std::nullopt), 2);
  product.script("PUT", "/projects/bulk/folders/F1/move-to", Reply::json(500, R"({"message":"x"})"));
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
  product.http().script("PUT", "/storage/limited", Reply::too_many_requests("1"));
  auto limited = block_on_upload(upload_local_file(context, image()));
  EXPECT_EQ(limited.error(), SyncError::rate_limited());
  EXPECT_TRUE(recording.sleeps().empty());
  EXPECT_EQ(count("POST", "/temporal-upload-url/verify"), 0u);
}

TEST_F(UploadApiTest, AnUnverifiedUploadMakesNoCreation) {
  product.script("POST", "/temporal-upload-url/verify", Reply::json(200, R"({"exists":"true"})"));
  auto failed = block_on_upload(upload_local_file(context, image()));
  EXPECT_EQ(failed.error(), SyncError::api("temporal upload could not be verified in the bucket"));
  EXPECT_EQ(count("POST", "/creations"), 0u);
  EXPECT_EQ(count("POST", "/temporal-upload-url/verify"), 1u);
}

TEST_F(UploadApiTest, ImageCreationNeedsANumericIdAndIsFiledWithItsHeader) {
  product.script("POST", "/creations", Reply::json(200, R"({"identifier":"abc"})"));
  EXPECT_EQ(block_on_upload(upload_local_file(context, image())).error(),
            SyncError::api("created image creation has no numeric id"));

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
  EXPECT_EQ(body["metadata"], Json({{"name", "IMG_0001"}}));
}

TEST_F(UploadApiTest, FilingRetriesTwiceAndStopsOnAnExpiredSession) {
  product.script("PUT", "/projects/bulk/folders/F1/move-to", Reply::too_many_requests(std::nullopt));
  product.script("PUT", "/projects/bulk/folders/F1/move-to", Reply::json(500, R"({"message":"x"})"));
  auto creation = product.add_file("F1", {});
  const auto id = json_value_as_i64(product.creation(creation)->at("id")).value();
  EXPECT_TRUE(block_on_upload(file_upload_into_folder(context, "F1", id)));
  EXPECT_EQ(recording.sleeps(), (std::vector<std::int64_t>{839, 1639}));
  product.script("PUT", "/projects/bulk/folders/F1/move-to", Reply::json(401, "{}"));
  EXPECT_EQ(block_on_upload(file_upload_into_folder(context, "F1", id)).error(), SyncError::session_expired());
  EXPECT_EQ(recording.sleeps().size(), 2u);
  ASSERT_TRUE(product_api::move_creations_to_folder(context.api, "F1", {id}));
  product.script("PUT", "/projects/bulk/folders/F1/move-to", Reply::json(200, "{}"));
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
  EXPECT_EQ(recording.sleeps(), (std::vector<std::int64_t>{439, 439}));
  bool filed = false;
  for (const Json& file : product.folder_files("F1")) filed |= file["creation"]["identifier"] == *identifier;
  EXPECT_TRUE(filed);
  const auto sent = product.requests_to("/video/upload/video");
  ASSERT_EQ(sent.size(), 1u);
  const Json body = Json::parse(sent[0].body);
  EXPECT_EQ(body["preventCreation"], "false");
  EXPECT_EQ(body["original_name"], "clip.mp4");

  product.set_family_lookups_before_visible(10);
  UploadRequest hidden{"mp4-bytes", "F1", "clip", "clip.mp4", "video/mp4", new_family_text(), UploadKind::Video};
  const std::string hidden_family = hidden.family;
  auto failed = block_on_upload(upload_local_file(context, hidden));
  EXPECT_EQ(failed.error(),
            SyncError::api(fmt::format("creation for family {} did not appear after upload", hidden_family)));
  EXPECT_EQ(product.requests_to("/creations/" + hidden_family).size(), 4u);

  product.script("POST", "/video/upload/video", Reply::json(419, "{}"));
  UploadRequest expired{"mp4-bytes", "F1", "clip", "clip.mp4", "video/mp4", new_family_text(), UploadKind::Video};
  EXPECT_EQ(block_on_upload(upload_local_file(context, expired)).error(), SyncError::session_expired());
}

TEST_F(UploadApiTest, VideoRequestHeadersGoOutInOrderOnTheWire) {
  context.user_agent = [](bool) { return "WebKit/1 " + product_api::default_api_user_agent(); };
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
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string answer = "HTTP/1.1 419 Expired\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(connection);
  });
  request->url = fmt::format("http://127.0.0.1:{}/app/api/video/upload/video", ntohs(address.sin_port));
  auto plain = http::Client::build({});
  ASSERT_TRUE(plain);
  EXPECT_EQ(send_video_upload_on(*plain, *request).error(), SyncError::session_expired());
  server.join();
  ::close(listener);
  std::vector<std::string> lines;
  std::size_t start = head.find("\r\n") + 2;
  for (std::size_t end; (end = head.find("\r\n", start)) != std::string::npos && end != start; start = end + 2) {
    std::string line = head.substr(start, end - start);
    if (!line.starts_with("Host:") && !line.starts_with("Content-Length:")) lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Accept: application/json", "Cookie:", "Content-Type: application/json",
                                             "Referer: https://api.tessaran.test/app",
                                             "User-Agent: WebKit/1 " + product_api::default_api_user_agent()}));
}

TEST(UploadExportFile, LimitIsCheckedBeforeReading) {
  tessaran::testing::TempDir dir;
  const stdfs::path file = dir.path() / "export.mp4";
  write_file(file, "");
  stdfs::resize_file(file, product_api::kVideoExportMaxBytes);
  auto loaded = product_api::load_video_export_file(file);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size, product_api::kVideoExportMaxBytes);
  EXPECT_EQ(loaded->bytes.size(), product_api::kVideoExportMaxBytes);
  stdfs::resize_file(file, product_api::kVideoExportMaxBytes + 1);
  EXPECT_EQ(product_api::load_video_export_file(file).error(), "too_large");
  EXPECT_EQ(product_api::load_video_export_file(dir.path() / "gone.mp4").error(), "upload_failed");
}

// ---------------------------------------------------------------- ledger records

class UploadRecordsTest : public testing::LedgerFixture {
 protected:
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
  ASSERT_TRUE(set_upload_state_by_family(*ledger, "fam", "failed", std::nullopt));
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM entries WHERE state = 'failed'"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM entries WHERE creation_sqid = 'abc'"), 1);
  ASSERT_TRUE(set_upload_state_by_family(*ledger, "fam", "done", std::string("xyz")));
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM entries WHERE creation_sqid = 'xyz' AND state = 'done'"), 2);
  EXPECT_TRUE(set_upload_state_by_family(*ledger, "nobody", "done", std::nullopt));
}

TEST_F(UploadRecordsTest, AFileKeepsOneErrorRowAndClearingCounts) {
  ASSERT_TRUE(record_file_error(*ledger, "F1", "sub/a.png", "first"));
  ASSERT_TRUE(record_file_error(*ledger, "F1", "sub/a.png", "second"));
  auto rows = query_recent_activity(*ledger, 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].file_name, "a.png");
  EXPECT_EQ((*rows)[0].detail, "second");
  EXPECT_EQ(clear_file_error_activity(*ledger, "F1", "a.png"), 1);
  EXPECT_EQ(clear_file_error_activity(*ledger, "F1", "a.png"), 0);
}

TEST_F(UploadRecordsTest, CollectingActivityFailsWholeOnAnUnreadableRow) {
  exec(
      "INSERT INTO activity (folder_reference, kind, file_name, detail, creation_reference, at) "
      "VALUES ('F1', 'uploaded', 'a.png', NULL, NULL, 5)");
  auto read = [&]() {
    auto conn = sync_ledger_connection(*ledger);
    auto statement = (*conn)->prepare(
        "SELECT id, folder_reference, kind, file_name, detail, creation_reference, at FROM activity ORDER BY id DESC");
    EXPECT_TRUE(statement);
    return collect_activity_rows(*statement);
  };
  auto rows = read();
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].detail, std::nullopt);
  EXPECT_EQ((*rows)[0].creation_reference, std::nullopt);
  exec("INSERT INTO activity (folder_reference, kind, file_name, at) VALUES ('F1', 'error', 'b.png', 'soon')");
  auto failed = read();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Could not read activity: ")) << failed.error();
}

// ---------------------------------------------------------------- the decision and resumption

class UploadDecisionTest : public testing::LedgerFixture {
 protected:
  void SetUp() override {
    LedgerFixture::SetUp();
    product_api::set_api_base_for_test(product.api_base());
    product.add_project("P1", "Holiday");
    product.add_folder("F1", "Beach", "P1");
    product.add_folder("F2", "Forest", "P1");
    beach.folder_reference = "F1";
    beach.folder_name = "Beach";
    beach.project_reference = "P1";
    beach.project_name = "Holiday";
    beach.local_path = (local.path() / "Beach").string();
    forest.folder_reference = "F2";
    forest.folder_name = "Forest";
    forest.project_reference = "P1";
    forest.project_name = "Holiday";
    forest.local_path = (local.path() / "Forest").string();
    forest.recursive = true;
    stdfs::create_directories(beach.local_path);
    stdfs::create_directories(forest.local_path);
    links = {beach, forest};
  }
  void TearDown() override {
    product.set_upload_hook({});
    product_api::set_api_base_for_test(std::nullopt);
  }

  product_api::SyncResult<LocalUploadOutcome> consider(const SyncLink& link, const std::string& relative) {
    return block_on_upload(consider_local_upload(context, *ledger, link, links, relative));
  }
  std::size_t puts() const {
    std::size_t n = 0;
    for (const auto& request : product.requests())
      n += request.method == "PUT" && request.path.starts_with("/storage/");
    return n;
  }
  std::size_t count_requests(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& request : product.requests_to(path)) n += request.method == method ? 1 : 0;
    return n;
  }
  std::vector<ActivityRow> activity() {
    auto rows = query_recent_activity(*ledger, 50);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<ActivityRow>{};
  }
  std::string row_state(const std::string& folder, const std::string& path) {
    auto conn = sync_ledger_connection(*ledger);
    auto state = sqlite::query_row<std::string>(
        **conn, "SELECT state FROM entries WHERE folder_reference = ?1 AND local_rel_path = ?2 ORDER BY id DESC",
        {folder, path}, [](const sqlite::Statement& row) { return row_get_text(row, 0); });
    return state ? *state : "(none)";
  }
  // An upload row as an earlier run left it.
  void add_pending(const std::string& family, const std::string& path, std::int64_t created_at) {
    exec(
        fmt::format("INSERT INTO entries (folder_reference, direction, family_uuid, local_rel_path, state, "
                    "created_at, updated_at) VALUES ('F1', 'up', '{}', '{}', 'pending', {}, {})",
                    family, path, created_at, created_at));
  }

  ProductServer product;
  tessaran::testing::TempDir local;
  TransferContext context;
  SyncLink beach;
  SyncLink forest;
  std::vector<SyncLink> links;
};

TEST_F(UploadDecisionTest, ANewImageIsUploadedOnceAndADownloadsEchoIsSkipped) {
  write_file(stdfs::path(beach.local_path) / "a.png", "new image");
  auto outcome = consider(beach, "a.png");
  ASSERT_TRUE(outcome) << error_text(outcome.error());
  ASSERT_TRUE(std::holds_alternative<Uploaded>(*outcome));
  EXPECT_EQ(row_state("F1", "a.png"), "done");
  EXPECT_EQ(activity().at(0).kind, "uploaded");
  // Decided again (the watcher's echo of its own work): nothing more goes up.
  EXPECT_EQ(consider(beach, "a.png"), LocalUploadOutcome(Skipped{std::string(kAlreadyHere)}));

  // A file the sync downloaded itself.
  write_file(stdfs::path(beach.local_path) / "down.png", "downloaded bytes");
  auto hash = stream_sha256_hex(stdfs::path(beach.local_path) / "down.png", fs::real_file_system());
  exec(
      fmt::format("INSERT INTO entries (folder_reference, direction, creation_sqid, local_rel_path, content_hash, "
                  "state, created_at, updated_at) VALUES ('F1', 'down', 'sq1', 'down.png', '{}', 'done', 1, 1)",
                  *hash));
  EXPECT_EQ(consider(beach, "down.png"), LocalUploadOutcome(Skipped{std::string(kAlreadyHere)}));
  EXPECT_EQ(puts(), 1u);
  EXPECT_EQ(consider(beach, "gone.png"), LocalUploadOutcome(Skipped{std::string(kNoLongerThere)}));
}

TEST_F(UploadDecisionTest, AFailedUploadIsRecordedAndAChangedSyncedFileIsNotSentAgain) {
  write_file(stdfs::path(beach.local_path) / "a.png", "image");
  product.script("POST", "/temporal-upload-url/verify", Reply::json(200, R"({"exists":false})"));
  auto failed = consider(beach, "a.png");
  EXPECT_EQ(failed.error(), SyncError::api("temporal upload could not be verified in the bucket"));
  EXPECT_EQ(row_state("F1", "a.png"), "failed");
  EXPECT_EQ(activity().at(0).detail, "API error: temporal upload could not be verified in the bucket");

  write_file(stdfs::path(beach.local_path) / "b.png", "other image");
  ASSERT_TRUE(consider(beach, "b.png"));
  write_file(stdfs::path(beach.local_path) / "b.png", "b changed");
  EXPECT_EQ(consider(beach, "b.png"), LocalUploadOutcome(Skipped{std::string(kAlreadyTracked)}));
  EXPECT_EQ(puts(), 2u);
}

TEST_F(UploadDecisionTest, AMoveWhoseCreationIdIsUnknownStaysWithAnErrorRow) {
  write_file(stdfs::path(forest.local_path) / "a.png", "moved image");
  auto hash = stream_sha256_hex(stdfs::path(forest.local_path) / "a.png", fs::real_file_system());
  exec(
      fmt::format("INSERT INTO entries (folder_reference, direction, creation_sqid, local_rel_path, content_hash, "
                  "state, created_at, updated_at) VALUES ('F1', 'down', 'unknown', 'a.png', '{}', 'done', 1, 1)",
                  *hash));
  const std::string detail =
      "couldn't move it to this folder in Tessaran (its id is unknown); it stays in Holiday › Beach";
  EXPECT_EQ(consider(forest, "a.png"), LocalUploadOutcome(Skipped{detail}));
  EXPECT_EQ(activity().at(0).detail, detail);
  EXPECT_EQ(product.requests_to("/projects/folders/F1/files").size(), 1u);
  EXPECT_EQ(count_requests("PUT", "/projects/bulk/folders/F2/move-to"), 0u);
  EXPECT_EQ(row_state("F1", "a.png"), "done");
}

TEST_F(UploadDecisionTest, AReadFailureAfterTheWriteAheadSendsNothingAndLeavesNoPendingRow) {
  const stdfs::path file = stdfs::path(beach.local_path) / "a.png";
  write_file(file, "image");
  fs::FaultyFileSystem faulty;
  // The hash takes two reads (the bytes, then the end); the third is the content's.
  faulty.add(fs::Fault{.op = fs::Op::Read, .error = EIO, .path = file, .skip = 2, .times = 1});
  auto failed = block_on_upload(consider_local_upload(context, *ledger, beach, links, "a.png", faulty));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SyncError::Kind::Io);
  EXPECT_TRUE(failed.error().text().starts_with("could not read ")) << failed.error().text();
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM entries"), 0);
  // The file streams as its PUT goes out: the PUT broke off, and nothing was verified or made.
  EXPECT_EQ(count_requests("POST", "/temporal-upload-url/verify"), 0u);
  EXPECT_EQ(count_requests("POST", "/creations"), 0u);
  // Decided again, the file goes up.
  auto next = consider(beach, "a.png");
  ASSERT_TRUE(next);
  EXPECT_TRUE(std::holds_alternative<Uploaded>(*next));
}

TEST_F(UploadDecisionTest, ARenameInPlaceMovesTheRowAndUploadsNothing) {
  write_file(stdfs::path(beach.local_path) / "a.png", "image");
  ASSERT_TRUE(consider(beach, "a.png"));
  stdfs::rename(stdfs::path(beach.local_path) / "a.png", stdfs::path(beach.local_path) / "b.png");
  EXPECT_EQ(consider(beach, "b.png"), LocalUploadOutcome(Skipped{"renamed in place; the ledger row follows the file"}));
  EXPECT_EQ(row_state("F1", "b.png"), "done");
  EXPECT_EQ(row_state("F1", "a.png"), "(none)");
  EXPECT_EQ(puts(), 1u);
}

TEST_F(UploadDecisionTest, AMoveBetweenSyncedFoldersMovesTheCreationAndACopyIsAnError) {
  write_file(stdfs::path(beach.local_path) / "a.png", "image");
  auto uploaded = consider(beach, "a.png");
  ASSERT_TRUE(uploaded);
  const std::string identifier = std::get<Uploaded>(*uploaded).identifier;

  // A copy in the other folder while the first stays.
  stdfs::copy_file(stdfs::path(beach.local_path) / "a.png", stdfs::path(forest.local_path) / "copy.png");
  EXPECT_EQ(consider(forest, "copy.png"), LocalUploadOutcome(Skipped{std::string(kAlreadyTracked)}));
  auto rows = activity();
  ASSERT_EQ(rows.at(0).kind, "error");
  EXPECT_EQ(rows.at(0).detail,
            "already in Tessaran as \"a.png\" in Holiday › Beach; Sync doesn't upload a second copy — move or copy it "
            "in Tessaran instead");
  stdfs::remove(stdfs::path(forest.local_path) / "copy.png");

  // The move.
  const std::size_t moves_before = count_requests("PUT", "/projects/bulk/folders/F2/move-to");
  stdfs::rename(stdfs::path(beach.local_path) / "a.png", stdfs::path(forest.local_path) / "a.png");
  EXPECT_EQ(consider(forest, "a.png"), LocalUploadOutcome(Moved{identifier}));
  EXPECT_EQ(count_requests("PUT", "/projects/bulk/folders/F2/move-to"), moves_before + 1);
  EXPECT_EQ(row_state("F2", "a.png"), "done");
  rows = activity();
  EXPECT_EQ(rows.at(0).kind, "moved");
  EXPECT_EQ(rows.at(0).folder_reference, "F2");
  EXPECT_EQ(rows.at(0).detail, "from Holiday › Beach");
  EXPECT_EQ(rows.at(0).creation_reference, identifier);
  EXPECT_EQ(puts(), 1u);
}

TEST_F(UploadDecisionTest, TwoIdenticalNewFilesUploadOnce) {
  write_file(stdfs::path(beach.local_path) / "a.png", "same");
  write_file(stdfs::path(beach.local_path) / "b.png", "same");
  product_api::SyncResult<LocalUploadOutcome> first = LocalUploadOutcome(Skipped{});
  product_api::SyncResult<LocalUploadOutcome> second = LocalUploadOutcome(Skipped{});
  std::thread one([&] { first = consider(beach, "a.png"); });
  std::thread two([&] { second = consider(beach, "b.png"); });
  one.join();
  two.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::holds_alternative<Uploaded>(*first) + std::holds_alternative<Uploaded>(*second), 1);
  EXPECT_EQ(puts(), 1u);
}

TEST_F(UploadDecisionTest, MirroredSubfoldersAndUnsupportedFilesAreRefusedWithOneErrorRow) {
  write_file(stdfs::path(forest.local_path) / "sub" / "a.png", "x");
  EXPECT_EQ(consider(forest, "sub/a.png"), LocalUploadOutcome(Refused{std::string(kMirroredSubfolderRefusal)}));
  write_file(stdfs::path(beach.local_path) / "notes.txt", "one");
  ASSERT_TRUE(consider(beach, "notes.txt"));
  write_file(stdfs::path(beach.local_path) / "notes.txt", "two");
  auto again = consider(beach, "notes.txt");
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<Refused>(*again));
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM activity WHERE kind = 'error' AND file_name = 'notes.txt'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM entries WHERE local_rel_path = 'notes.txt'"), 1);
  EXPECT_EQ(row_state("F1", "notes.txt"), "ignored");
  EXPECT_EQ(puts(), 0u);
}

TEST_F(UploadDecisionTest, ALinkToAFileOutsideTheFolderIsNeverSent) {
  write_file(local.path() / "secret.png", "private");
  stdfs::create_symlink(local.path() / "secret.png", stdfs::path(beach.local_path) / "key.png");
  EXPECT_EQ(consider(beach, "key.png"), LocalUploadOutcome(Skipped{std::string(kNoLongerThere)}));
  EXPECT_TRUE(product.requests().empty());
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM entries"), 0);
}

// A file rewritten or renamed while it goes up: the creation that went up is the row's (it
// would come back as a second file otherwise); the rename takes the row along, the edit is
// judged again as an edit of a synced file and the activity says it was not sent.
TEST_F(UploadDecisionTest, AFileChangedDuringItsPutKeepsItsOneCreation) {
  const stdfs::path file = stdfs::path(beach.local_path) / "a.png";
  write_file(file, "first version");
  product.set_upload_hook([&] {
    write_file(file, "second version, longer");
    product.set_upload_hook({});
  });
  auto outcome = consider(beach, "a.png");
  ASSERT_TRUE(outcome) << error_text(outcome.error());
  ASSERT_TRUE(std::holds_alternative<Uploaded>(*outcome));
  EXPECT_EQ(row_state("F1", "a.png"), "done");
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(1) FROM entries WHERE creation_sqid = '{}'",
                               std::get<Uploaded>(*outcome).identifier)),
            1);
  EXPECT_EQ(activity().at(0).detail, std::string(kEditNotUploaded));

  // The edit's own event.
  EXPECT_EQ(consider(beach, "a.png"), LocalUploadOutcome(Skipped{std::string(kAlreadyTracked)}));
  EXPECT_EQ(puts(), 1u);
  EXPECT_EQ(product.folder_files("F1").size(), 1u);
  EXPECT_EQ(activity().at(0).kind, "error");
  EXPECT_EQ(activity().at(0).detail, std::string(kEditNotUploaded));
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM activity WHERE kind = 'error'"), 1);
}

TEST_F(UploadDecisionTest, AFileRenamedDuringItsPutTakesItsRowAlong) {
  const stdfs::path folder(beach.local_path);
  write_file(folder / "a.png", "image");
  write_file(folder / "other.png", "other");  // same size, other bytes: not the renamed file
  product.set_upload_hook([&] {
    stdfs::rename(folder / "a.png", folder / "b.png");
    product.set_upload_hook({});
  });
  auto outcome = consider(beach, "a.png");
  ASSERT_TRUE(outcome) << error_text(outcome.error());
  ASSERT_TRUE(std::holds_alternative<Uploaded>(*outcome));
  EXPECT_EQ(row_state("F1", "b.png"), "done");
  EXPECT_EQ(row_state("F1", "a.png"), "(none)");
  EXPECT_EQ(consider(beach, "b.png"), LocalUploadOutcome(Skipped{std::string(kAlreadyHere)}));
  EXPECT_EQ(puts(), 1u);

  // Moved out of the folder: the row holds the re-download as for any file that left.
  product.set_upload_hook([&] {
    stdfs::rename(folder / "other.png", local.path() / "other.png");
    product.set_upload_hook({});
  });
  auto left = consider(beach, "other.png");
  ASSERT_TRUE(left && std::holds_alternative<Uploaded>(*left));
  EXPECT_EQ(row_state("F1", "other.png"), "done");
  auto found = find_uploaded_creation(*ledger, "F1", std::get<Uploaded>(*left).identifier);
  ASSERT_TRUE(found && *found);
  EXPECT_TRUE(uploaded_copy_present(*found, folder));
}

// The creation is named on the row before it is filed into the folder: a listing that
// shows it meanwhile finds this folder's upload, not a new file.
TEST_F(UploadDecisionTest, TheCreationIsNamedOnTheRowBeforeItIsFiled) {
  write_file(stdfs::path(beach.local_path) / "a.png", "image");
  std::optional<bool> held_back;
  product.set_front([&](const tessaran::testing::RecordedRequest& request) -> std::optional<Reply> {
    if (request.method != "PUT" || !request.path.ends_with("/move-to") || held_back) return std::nullopt;
    Result<std::string> sqid = fail(std::string("no row"));
    {
      auto conn = sync_ledger_connection(*ledger);
      sqid = sqlite::query_row<std::string>(
          **conn, "SELECT creation_sqid FROM entries WHERE direction = 'up' AND creation_sqid IS NOT NULL", {},
          [](const sqlite::Statement& row) { return row_get_text(row, 0); });
    }
    if (!sqid) {
      held_back = false;
      return std::nullopt;
    }
    auto found = find_uploaded_creation(*ledger, "F1", *sqid);
    held_back = found && uploaded_copy_present(*found, beach.local_path);
    return std::nullopt;
  });
  auto outcome = consider(beach, "a.png");
  product.set_front({});
  ASSERT_TRUE(outcome && std::holds_alternative<Uploaded>(*outcome));
  EXPECT_EQ(held_back, true);
}

TEST_F(UploadDecisionTest, BytesThatChangeBetweenTheHashAndTheStreamMakeNoCreation) {
  // Same size, same times, other bytes: only the hash taken on the way can tell.
  const stdfs::path file = stdfs::path(beach.local_path) / "a.png";
  write_file(file, "first version");
  const auto written = stdfs::last_write_time(file);
  product.set_front([&](const tessaran::testing::RecordedRequest& request) -> std::optional<Reply> {
    if (request.method == "POST" && request.path.ends_with("/temporal-upload-url")) {
      std::fstream(file, std::ios::in | std::ios::out | std::ios::binary) << "FIRST VERSION";
      stdfs::last_write_time(file, written);
    }
    return std::nullopt;
  });
  auto outcome = consider(beach, "a.png");
  product.set_front({});
  ASSERT_TRUE(outcome) << error_text(outcome.error());
  EXPECT_TRUE(std::holds_alternative<Skipped>(*outcome));
  EXPECT_EQ(puts(), 1u);
  EXPECT_EQ(count_requests("POST", "/temporal-upload-url/verify"), 0u);
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM entries"), 0);

  // Judged again, the new bytes go up, whole.
  auto next = consider(beach, "a.png");
  ASSERT_TRUE(next) << error_text(next.error());
  ASSERT_TRUE(std::holds_alternative<Uploaded>(*next));
  const auto temporal = Json::parse(product.requests_to("/temporal-upload-url/verify").back().body)["path"];
  EXPECT_EQ(product.uploaded_bytes(temporal.get<std::string>()), "FIRST VERSION");
}

TEST_F(UploadDecisionTest, AResumptionRacingARunningDecisionMakesOnePut) {
  write_file(stdfs::path(beach.local_path) / "a.png", "image");
  product_api::SyncResult<void> resumed;
  product.set_upload_hook([&] { resumed = block_on_upload(resume_pending_uploads(context, *ledger, beach)); });
  auto outcome = consider(beach, "a.png");
  ASSERT_TRUE(outcome) << error_text(outcome.error());
  EXPECT_TRUE(std::holds_alternative<Uploaded>(*outcome));
  EXPECT_TRUE(resumed);
  EXPECT_EQ(puts(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM entries WHERE direction = 'up'"), 1);
}

TEST_F(UploadDecisionTest, AnEventForAPathBeingDecidedIsHeldAndDecidedAfterIt) {
  write_file(stdfs::path(beach.local_path) / "a.png", "image");
  std::optional<product_api::SyncResult<LocalUploadOutcome>> second;
  std::thread later;
  product.set_upload_hook([&] {
    product.set_upload_hook({});
    later = std::thread([&] { second = consider(beach, "a.png"); });
  });
  auto first = consider(beach, "a.png");
  ASSERT_TRUE(later.joinable());
  later.join();
  ASSERT_TRUE(first) << error_text(first.error());
  EXPECT_TRUE(std::holds_alternative<Uploaded>(*first));
  // Decided after the first had recorded its upload, not beside it.
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, LocalUploadOutcome(Skipped{std::string(kAlreadyHere)}));
  EXPECT_EQ(puts(), 1u);
}

TEST_F(UploadDecisionTest, ResumingAnUploadThatReachedTheServerOnlyFilesIt) {
  const std::string family = new_family_text();
  const std::string identifier = product.add_file("F2", {.family = family});
  add_pending(family, "a.png", 10);
  const std::size_t requests_before = product.requests().size();
  ASSERT_TRUE(block_on_upload(resume_pending_uploads(context, *ledger, beach)));
  EXPECT_EQ(product.requests().size(), requests_before + 2);
  EXPECT_EQ(product.requests_to("/creations/" + family).size(), 1u);
  EXPECT_EQ(count_requests("PUT", "/projects/bulk/folders/F1/move-to"), 1u);
  EXPECT_EQ(puts(), 0u);
  EXPECT_EQ(
      scalar(fmt::format("SELECT COUNT(1) FROM entries WHERE state = 'done' AND creation_sqid = '{}'", identifier)), 1);
  EXPECT_EQ(activity().at(0).kind, "uploaded");
}

TEST_F(UploadDecisionTest, ResumingACreationWithoutAnIntegerIdIsAFailure) {
  const std::string family = new_family_text();
  add_pending(family, "a.png", 10);
  product.script("GET", "/creations/" + family,
                 Reply::json(200, R"({"data":[{"id":"not-a-number","identifier":"abc"}]})"));
  ASSERT_TRUE(block_on_upload(resume_pending_uploads(context, *ledger, beach)));
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM entries WHERE state = 'failed' AND creation_sqid = 'abc'"), 1);
  auto rows = activity();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].detail, "uploaded but could not be filed into the folder: its id is unknown");
}

TEST_F(UploadDecisionTest, ResumptionStopsOnAnExpiredSessionAndGoesOnAfterARateLimit) {
  for (const int status : {401, 429}) {
    exec("DELETE FROM entries");
    std::vector<std::string> families;
    for (int i = 0; i < 3; ++i) {
      families.push_back(new_family_text());
      const std::string name = fmt::format("f{}-{}.png", status, i);
      write_file(stdfs::path(beach.local_path) / name, name);
      add_pending(families.back(), name, 10 + i);
    }
    product.script("GET", "/creations/" + families[1], Reply::json(status, "{}"));
    auto resumed = block_on_upload(resume_pending_uploads(context, *ledger, beach));
    auto state_of = [&](const std::string& family) {
      auto conn = sync_ledger_connection(*ledger);
      return sqlite::query_row<std::string>(**conn, "SELECT state FROM entries WHERE family_uuid = ?1", {family},
                                            [](const sqlite::Statement& row) { return row_get_text(row, 0); })
          .value();
    };
    EXPECT_EQ(state_of(families[0]), "done") << status;
    EXPECT_EQ(state_of(families[1]), "pending") << status;
    if (status == 401) {
      EXPECT_EQ(resumed.error(), SyncError::session_expired());
      EXPECT_EQ(state_of(families[2]), "pending");
    } else {
      EXPECT_TRUE(resumed);
      EXPECT_EQ(state_of(families[2]), "done");
    }
  }
}

TEST_F(UploadDecisionTest, ResumingAMissingFileFailsItsRow) {
  const std::string family = new_family_text();
  add_pending(family, "gone.png", 10);
  ASSERT_TRUE(block_on_upload(resume_pending_uploads(context, *ledger, beach)));
  EXPECT_EQ(row_state("F1", "gone.png"), "failed");
  EXPECT_EQ(activity().at(0).detail, "local file is missing, cannot resume the upload");
}

TEST(UploadMirrored, OnlyFilesBelowARecursiveLinksRoot) {
  EXPECT_FALSE(in_mirrored_subfolder(false, "sub/a.png"));
  EXPECT_FALSE(in_mirrored_subfolder(true, "a.png"));
  EXPECT_TRUE(in_mirrored_subfolder(true, "sub/a.png"));
  EXPECT_EQ(file_errors_cleared_payload("F1", "a.png").dump(), R"({"folderReference":"F1","fileName":"a.png"})");
}

TEST(UploadFileErrorsCleared, ReachesNativeListenersThroughTheFrameworksEmit) {
  platform::headless::HeadlessPlatform desktop;
  framework::AppBuilder builder;
  builder.identifier("com.example.test").local_scheme("tessaran-app");
  auto app = std::move(builder).build(desktop);
  ASSERT_TRUE(app) << app.error().text;
  app->start();
  std::vector<framework::Event> heard;
  app->listen(std::string(kFileErrorsClearedEvent), [&](const framework::Event& event) { heard.push_back(event); });
  ASSERT_TRUE(emit_file_errors_cleared(*app, "F1", "a.png"));
  desktop.run_until_idle();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].target, std::nullopt);
  EXPECT_EQ(heard[0].payload.dump(), R"({"folderReference":"F1","fileName":"a.png"})");
}

}  // namespace
}  // namespace tessaran::sync
