// The world as the program meets it: HTTPS on loopback under its kept CA, sign-in and
// sessions that outlive a restart, real media, uploads kept in its folder, remote
// changes, and (in a world build) the video tool component and the signed update.

#include "world.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "child_process.h"
#include "framework/plugins/updater.h"
#include "temp_home.h"
#include "video/component.h"

namespace tessaran::world {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string and no
// error, so callers have to check the content, as the CA test does by looking for BEGIN
// CERTIFICATE.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Gives 64 lowercase digits, the form in which upload records and the build's digest constants are
// compared. The {:02x} keeps leading zeros: byte 0x0a must become "0a", or the text would be too
// short to match.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// The value of a cookie set by an answer ("QX_REFRESH=abc; Domain=..." -> "abc").
std::optional<std::string> set_cookie(const http::Response& response, std::string_view name) {
  for (const auto& [field, value] : response.headers) {
    // The one-entry Headers lets the client's own rule for matching field names decide, instead of
    // a plain string comparison here.
    if (!http::Headers{{field, ""}}.contains("Set-Cookie")) continue;
    // The "=" belongs to the match, so a cookie whose name merely begins with this one is passed
    // over.
    if (value.starts_with(std::string(name) + "=")) {
      // For "QX_REFRESH=abc; Domain=..." the name has 10 characters and the semicolon is at 14, so
      // this takes 14 - 10 - 1 = 3 characters from position 11. Without a semicolon the count
      // becomes huge and substr stops at the end of the value. A cookie set to nothing gives "",
      // which is not the same as nullopt.
      return value.substr(name.size() + 1, value.find(';') - name.size() - 1);
    }
  }
  return std::nullopt;
}

// Every test gets its own temporary home with a running world inside it. Calling stop() and then
// start() within a test is a restart: dir stays the same, so whatever the new world still knows
// must have come from that folder. The member order matters: dir is computed from home, and world
// is destroyed before the home that holds its folder.
class WorldTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  fs::path dir = home.root() / "world";
  // Optional, so that stop() can destroy the world in the middle of a test and start() can build
  // another in its place.
  std::optional<World> world;

  void start() {
    WorldOptions options;
    options.dir = dir;
    world.emplace(options);
    // Must follow emplace, because the settings come from the running world. They are installed
    // anew at each start, since a restarted world is a new object.
    http::set_test_settings_for_test(world->client_settings());
  }
  void stop() {
    // Undoes start() in reverse: the client settings go first, while the world they came from
    // still exists.
    http::clear_test_settings_for_test();
    world.reset();
  }
  void SetUp() override { start(); }
  void TearDown() override { stop(); }

  // Builds a new client for each request, so no client outlives a restart. A request that gets no
  // answer is recorded as a test failure and gives a default Response, so the caller's own checks
  // still run instead of reading a missing value.
  http::Response send(std::string method, std::string url, std::string cookie = {}, std::string body = {}) {
    auto client = http::Client::build({});
    EXPECT_TRUE(client.has_value());
    http::Request request{.method = std::move(method), .url = std::move(url)};
    // An empty cookie adds no header at all, so leaving the argument out is how the tests ask as a
    // signed-out visitor.
    if (!cookie.empty()) request.headers.add("Cookie", cookie);
    if (!body.empty()) {
      // Any body sent through here is labelled JSON, so a request that needs another type, or
      // none, has to be built by hand, as the upload's PUT is.
      request.headers.add("Content-Type", "application/json");
      request.body = std::move(body);
    }
    auto response = client->send(request);
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().describe());
    return response ? *response : http::Response{};
  }
  http::Response get(const std::string& url, const std::string& cookie = {}) { return send("GET", url, cookie); }

  // Signs in as the program does: the sign-in page's link, the loopback callback's code,
  // then the home tab's oauth-login. Gives the cookies the world set.
  std::string sign_in() {
    // The same state goes to the sign-in page and to authorize, and must come back unchanged in
    // the callback address.
    const std::string state = "0123456789abcdef";
    auto page =
        get("https://www.tessaran.test/log-in?client_id=tessaran_desktop&redirect_uri=http%3A%2F%2F127.0.0.1%"
            "3A4321%2Foauth%2Fcallback&state=" +
            state);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("id=\"continue\""), std::string::npos);
    auto authorized =
        get("https://www.tessaran.test/log-in/authorize?redirect_uri=http%3A%2F%2F127.0.0.1%3A4321%2Foauth%"
            "2Fcallback&state=" +
            state);
    // The redirect is not followed: the client hands back the 302 itself, and the callback is only
    // read as text. Nothing in this test has to listen on port 4321.
    EXPECT_EQ(authorized.status, 302);
    const std::string callback = authorized.headers.get("Location").value_or("");
    EXPECT_TRUE(callback.starts_with("http://127.0.0.1:4321/oauth/callback?code=")) << callback;
    EXPECT_NE(callback.find("&state=" + state), std::string::npos);
    // Takes what lies between "code=" and the first "&". That works because code is the first
    // query parameter, which the prefix check above has established, so the first "&" is the one
    // that ends it.
    const std::string code =
        callback.substr(callback.find("code=") + 5, callback.find('&') - callback.find("code=") - 5);
    // cb_url is sent percent-encoded and comes back decoded as the Location, which shows that the
    // world sends the browser on to the address it was given.
    auto login = get("https://www.tessaran.test/oauth-login?code=" + code +
                     "&rememberSession=1&cb_url=https%3A%2F%2Fwww.tessaran.test%2Fapp");
    EXPECT_EQ(login.status, 302);
    EXPECT_EQ(login.headers.get("Location").value_or(""), "https://www.tessaran.test/app");
    auto token = set_cookie(login, "QX_TOKEN");
    auto refresh = set_cookie(login, "QX_REFRESH");
    EXPECT_TRUE(token && refresh);
    // A code signs in once.
    EXPECT_EQ(get("https://www.tessaran.test/oauth-login?code=" + code).headers.get("Location").value_or(""),
              "/log-in?error=invalid_code");
    // Both cookies in the form of one Cookie header. Tests keep this string across stop() and
    // start() to show that the session itself survived.
    return fmt::format("QX_TOKEN={}; QX_REFRESH={}", token.value_or(""), refresh.value_or(""));
  }

  json world_json(const std::string& path, const std::string& cookie = {}) {
    auto response = get("https://www.tessaran.test" + path, cookie);
    EXPECT_EQ(response.status, 200) << path << ": " << response.body;
    // The last argument turns exceptions off: a body that is not JSON gives a discarded value here
    // instead of throwing from the parser.
    return json::parse(response.body, nullptr, false);
  }
};

TEST_F(WorldTest, ServesEveryHostOverHttpsUnderTheCaKeptInItsFolder) {
  const std::string ca = read_file(world->info().ca_file);
  ASSERT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);
  auto description = json::parse(read_file(world->info().world_json));
  EXPECT_EQ(description["port"], world->info().port);
  EXPECT_EQ(description["proxy_port"], world->info().proxy_port);
  // Compared with world_hosts() and not with a fixed number, so adding a host needs no change
  // here.
  EXPECT_EQ(description["hosts"].size(), world_hosts().size());

  // The HTTP client trusts nothing but this CA here: every answer passed the TLS check.
  EXPECT_EQ(get("https://www.tessaran.test/app").status, 302);
  // A 404 is as good as a 200 for this purpose: any HTTP answer means that the TLS handshake for
  // that host name succeeded first.
  EXPECT_EQ(get("https://cdn.tessaran.test/nothing").status, 404);
  EXPECT_EQ(get("https://sentry.tessaran.test/api/43/envelope/").status, 404);

  // Restarted, the world keeps its CA, so a client that trusts it once keeps trusting it.
  stop();
  // The description is there only while the world runs; a leftover file would name ports that
  // nobody serves any more.
  EXPECT_FALSE(fs::exists(dir / "world.json"));
  start();
  // info() is asked again because it belongs to the new world, while ca holds the text read before
  // the restart. Equal text means the certificate was kept and not made again.
  EXPECT_EQ(read_file(world->info().ca_file), ca);
  EXPECT_EQ(get("https://www.tessaran.test/app").status, 302);
}

TEST_F(WorldTest, TheProxyTunnelsOnlyToTheWorldsHosts) {
  // Speaks to the proxy over a plain socket, because the test needs the proxy's own reply to
  // CONNECT. Gives up to 255 bytes of that reply; callers look only at how it starts.
  auto connect = [&](const std::string& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(world->info().proxy_port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string head = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n\r\n", target, target);
    EXPECT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    char buffer[256] = {};
    const ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, 0);
    ::close(fd);
    // recv gives 0 for a closed connection and -1 for an error. Both become an empty string, which
    // fails every starts_with check below.
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  };
  EXPECT_TRUE(connect("www.tessaran.test:443").starts_with("HTTP/1.1 200")) << connect("www.tessaran.test:443");
  EXPECT_TRUE(connect("example.com:443").starts_with("HTTP/1.1 403"));
  // The right host with the wrong port is refused too, so the rule covers host and port together.
  EXPECT_TRUE(connect("www.tessaran.test:80").starts_with("HTTP/1.1 403"));
}

TEST_F(WorldTest, SignInMakesTheSessionAnswerAsSignedInAlsoAfterARestart) {
  EXPECT_EQ(get("https://www.tessaran.test/app/api/auth/verify").status, 401);
  // A refresh cookie the world never issued is answered just like no cookie at all.
  EXPECT_EQ(get("https://www.tessaran.test/app/api/auth/verify", "QX_REFRESH=forged").status, 401);
  EXPECT_EQ(get("https://www.tessaran.test/app").headers.get("Location").value_or(""), "/log-in");
  // Only a loopback callback gets a code.
  EXPECT_EQ(get("https://www.tessaran.test/log-in/authorize?redirect_uri=https%3A%2F%2Fevil.example%2F&state=s").status,
            400);

  const std::string cookies = sign_in();
  json verify = world_json("/app/api/auth/verify", cookies);
  EXPECT_EQ(verify["userData"]["name"], "Demo User");
  const std::string avatar = verify["userData"]["avatar"];
  auto picture = get(avatar, cookies);
  EXPECT_EQ(picture.status, 200);
  // These are the first four bytes of the PNG signature. The hex escape ends before P, since P is
  // not a hex digit.
  EXPECT_TRUE(picture.body.starts_with("\x89PNG"));
  EXPECT_EQ(get("https://www.tessaran.test/app", cookies).status, 200);
  EXPECT_EQ(send("POST", "https://www.tessaran.test/aud/collect", cookies, "{}").status, 204);
  // Only the sign-in made a session: neither the second try with the used code nor the requests
  // carrying the cookies added one.
  EXPECT_EQ(world->session_count(), 1);

  stop();
  start();
  // The cookies date from before the restart, so the new world can only know them from what the
  // old one left in its folder.
  EXPECT_EQ(world_json("/app/api/auth/verify", cookies)["userData"]["id"], 4242);

  // Signing out ends that session, there and after a restart.
  auto out = send("POST", "https://www.tessaran.test/app/api/auth/logout", cookies);
  EXPECT_EQ(out.status, 200);
  // The "?" tells two cases apart: a missing Set-Cookie would give "?", while a cookie cleared by
  // the answer gives the expected empty value.
  EXPECT_EQ(set_cookie(out, "QX_REFRESH").value_or("?"), "");
  EXPECT_EQ(get("https://www.tessaran.test/app/api/auth/verify", cookies).status, 401);
  stop();
  start();
  // The second restart shows that the sign-out was stored as well; otherwise the session saved
  // earlier would come back to life.
  EXPECT_EQ(get("https://www.tessaran.test/app/api/auth/verify", cookies).status, 401);
}

TEST_F(WorldTest, CreationsHaveRealMediaAndUploadsAndRemoteChangesAreKept) {
  const std::string cookies = sign_in();
  json files = world_json("/app/api/projects/folders/F-videos/files?per_page=50&page=1", cookies)["data"];
  // ASSERT and not EXPECT, because the next line reads files[0] and must not run on an empty list.
  // The other size checks before an index follow the same rule.
  ASSERT_EQ(files.size(), 1u);
  const std::string video_url = files[0]["url"];
  EXPECT_TRUE(video_url.starts_with("https://video.tessaran.test/media/")) << video_url;
  auto video = get(video_url);
  ASSERT_EQ(video.status, 200);
  // ffprobe reads it as a real H.264 video.
  const fs::path saved = home.root() / "video.mp4";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before ffprobe opens it.
  std::ofstream(saved, std::ios::binary) << video.body;
  auto probe =
      testing::ChildProcess::spawn({.argv = {"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                                             "-show_entries", "stream=codec_name", "-of", "csv=p=0", saved.string()},
                                    .env = std::nullopt,
                                    .cwd = std::nullopt,
                                    .capture_stdout = true});
  // With csv=p=0 ffprobe leaves out the section name, so the codec name and a newline are the
  // whole output. The output is read before the exit is awaited, as a child can block on a pipe
  // that nobody empties.
  EXPECT_EQ(probe.read_all_stdout(), "h264\n");
  EXPECT_EQ(probe.wait_for_exit(30s), 0);

  json photos = world_json("/app/api/projects/folders/F-photos/files?per_page=50&page=1", cookies)["data"];
  ASSERT_EQ(photos.size(), 3u);
  // A project's whole tree, as a full check of a synced project reads it.
  json tree =
      world_json("/app/api/projects/bulk/folders/files/identifiers/recursive?folder_references%5B%5D=P-demo", cookies);
  // A set makes the comparison independent of the order in which the world lists the tree. Each
  // entry is "path:identifier"; the empty folder appears as "Archive:", because value() falls back
  // to "" when there is no identifier.
  std::set<std::string> in_tree;
  for (const json& item : tree["data"])
    in_tree.insert(item.value("relative_path", "") + ":" + item.value("identifier", ""));
  EXPECT_EQ(in_tree, (std::set<std::string>{"Photos:cr1001x", "Photos:cr1002x", "Photos:cr1003x",
                                            "Photos/Trips:cr1004x", "Videos:cr1005x", "Archive:"}))
      << tree.dump();
  EXPECT_TRUE(get(photos[0]["url"]).body.starts_with("\x89PNG"));
  // A download link of a page: the creation's file as an attachment.
  const std::string id = photos[0]["creation"]["identifier"];
  auto download = get("https://png.tessaran.test/" + id + ".png");
  EXPECT_EQ(download.status, 200);
  EXPECT_NE(download.headers.get("Content-Disposition").value_or("").find("attachment"), std::string::npos);

  // An upload as the program makes it: presign, PUT, creation, filed into a folder.
  json presign = json::parse(send("POST", "https://www.tessaran.test/app/api/temporal-upload-url", cookies, "{}").body);
  // Only the first bytes look like a PNG. That is enough, because the test compares the stored
  // bytes and their digest and never decodes the picture.
  const std::string bytes = "\x89PNG local picture bytes";
  http::Request put{.method = "PUT", .url = presign["upload_url"], .body = bytes};
  // Sent without the send() helper, which would label the body as JSON. The PUT carries no cookie
  // either: the address from the presign answer is all it needs.
  ASSERT_EQ(http::Client::build({})->send(put)->status, 200);
  // The path from the presign answer ties the new creation to the bytes that were just PUT.
  json created = json::parse(send("POST", "https://www.tessaran.test/app/api/creations", cookies,
                                  json{{"temporal_path", presign["path"]}, {"metadata", {{"name", "Beach"}}}}.dump())
                                 .body);
  // A creation has two names: the move below takes its id, while the folder listing after the
  // restart is searched by this identifier.
  const std::string uploaded = created["identifier"];
  EXPECT_EQ(send("PUT", "https://www.tessaran.test/app/api/projects/bulk/folders/F-trips/move-to", cookies,
                 json{{"files_external_ids", {created["id"]}}}.dump())
                .status,
            200);
  // The media the world started with is not counted, only what was sent through the upload steps.
  ASSERT_EQ(world->uploads().size(), 1u);
  EXPECT_EQ(world->uploads()[0]["sha256"], sha256_hex(bytes));

  // Remote changes through the control endpoints.
  EXPECT_EQ(send("POST", "https://www.tessaran.test/__world/remote/rename", {},
                 json{{"creation", id}, {"name", "Renamed"}}.dump())
                .status,
            200);
  EXPECT_EQ(send("POST", "https://www.tessaran.test/__world/remote/move", {},
                 json{{"creation", id}, {"folder", "F-archive"}}.dump())
                .status,
            200);
  EXPECT_EQ(send("POST", "https://www.tessaran.test/__world/remote/delete", {},
                 json{{"creation", photos[1]["creation"]["identifier"]}}.dump())
                .status,
            200);
  // An unknown creation is refused and leaves no entry in the feed, which is why seq is still 3
  // below.
  EXPECT_EQ(
      send("POST", "https://www.tessaran.test/__world/remote/delete", {}, json{{"creation", "nope"}}.dump()).status,
      404);
  // Pages hear of each change, with the folders it touched, as the product's socket tells them.
  EXPECT_EQ(world_json("/__world/changes", {}), (json{{"seq", 3}, {"changes", json::array()}}));
  // "after" excludes the number given: after=1 leaves out the rename and returns changes 2 and 3.
  json feed = world_json("/__world/changes?after=1", {});
  EXPECT_EQ(feed["seq"], 3);
  // A move names both the folder left and the folder entered, since the listing of each has
  // changed; a deletion names only the folder that held the file.
  EXPECT_EQ(feed["changes"],
            (json{{{"seq", 2}, {"event", "file.moved"}, {"folders", {"F-photos", "F-archive"}}, {"identifier", id}},
                  {{"seq", 3},
                   {"event", "creation.deleted"},
                   {"folders", {"F-photos"}},
                   {"identifier", photos[1]["creation"]["identifier"]}}}));

  // All of it is there after a restart, bytes and all.
  stop();
  start();
  json archive = world_json("/app/api/projects/folders/F-archive/files?per_page=50&page=1", cookies)["data"];
  ASSERT_EQ(archive.size(), 1u);
  EXPECT_EQ(archive[0]["name"], "Renamed");
  // Of the three photos one was moved and one deleted, so one is left.
  EXPECT_EQ(world_json("/app/api/projects/folders/F-photos/files?per_page=50&page=1", cookies)["data"].size(), 1u);
  json trips = world_json("/app/api/projects/folders/F-trips/files?per_page=50&page=1", cookies)["data"];
  // The file that was in Trips from the start, cr1004x, and the upload.
  ASSERT_EQ(trips.size(), 2u);
  // Picks the upload by its identifier, so the order of the two files in the listing does not
  // matter.
  auto again = get(std::string(trips[0]["creation"]["identifier"]) == uploaded ? trips[0]["url"] : trips[1]["url"]);
  EXPECT_EQ(again.body, bytes);
  EXPECT_EQ(get(video_url).body, video.body);
}

TEST_F(WorldTest, PagesReportWhatTheyShowAndEnvelopesAreRecorded) {
  // Before any report the page lookup is empty. It must be checked before it is dereferenced, as
  // the ASSERT_TRUE below does.
  EXPECT_FALSE(world->page("home"));
  EXPECT_EQ(send("POST", "https://www.tessaran.test/__world/page-report", {},
                 R"({"kind":"home","url":"https://www.tessaran.test/app","shows":{"heading":"Welcome back"}})")
                .status,
            200);
  ASSERT_TRUE(world->page("home"));
  EXPECT_EQ((*world->page("home"))["shows"]["heading"], "Welcome back");
  EXPECT_EQ(world_json("/__world/pages?kind=home").size(), 1u);

  // Three lines: the envelope header, an item header and the payload. The length of 2 is exactly
  // the two bytes of "{}", without the newline after it.
  const std::string envelope = "{\"event_id\":\"abc\"}\n{\"type\":\"event\",\"length\":2}\n{}\n";
  EXPECT_EQ(send("POST", "https://sentry.tessaran.test/api/43/envelope/", {}, envelope).status, 200);
  json envelopes = world_json("/__world/envelopes");
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes[0]["header"]["event_id"], "abc");
  EXPECT_TRUE(envelopes[0]["well_formed"]);
  // An item without a length ends at its newline, as a crash file's event does.
  EXPECT_EQ(send("POST", "https://sentry.tessaran.test/api/43/envelope/", {},
                 "{\"event_id\":\"def\"}\n{\"type\":\"event\"}\n{\"level\":\"fatal\"}\n")
                .status,
            200);
  envelopes = world_json("/__world/envelopes");
  ASSERT_EQ(envelopes.size(), 2u);
  // Envelopes are kept in order of arrival, so the second one is at index 1. Its payload stops
  // before the closing newline, which is not part of it.
  EXPECT_EQ(envelopes[1]["items"][0]["payload"], "{\"level\":\"fatal\"}");
}

TEST_F(WorldTest, AGenerationJobRunsUntilItIsFinishedWithANewCreation) {
  auto started = send("POST", "https://www.tessaran.test/__world/jobs", {}, R"({"tool":"image-generator"})");
  ASSERT_EQ(started.status, 200);
  const json job = json::parse(started.body);
  EXPECT_EQ(job["status"], "running");
  const std::string id = job["id"];
  EXPECT_EQ(world_json("/__world/jobs/" + id)["status"], "running");

  // The test itself decides when the job ends, so it can check "running" first without racing a
  // timer.
  EXPECT_EQ(send("POST", "https://www.tessaran.test/__world/jobs/finish").status, 200);
  const json done = world_json("/__world/jobs/" + id);
  EXPECT_EQ(done["status"], "done");
  ASSERT_TRUE(done["creation"].is_string());
  bool listed = false;
  // Kept in a named variable because the loop goes over a part of it; a temporary returned by
  // state() could be gone before the first step.
  const json state = world->state();
  for (const json& file : state["files"]) {
    // A size above zero shows that the creation has a file behind it and is not just an entry in a
    // list.
    if (file["identifier"] == done["creation"] && file["type"] == "image" && file["size"].get<int>() > 0) listed = true;
  }
  EXPECT_TRUE(listed) << "the job's creation is not in the world";
  EXPECT_TRUE(world->uploads().empty()) << "a generated creation is no upload";
  EXPECT_EQ(world->finish_jobs(), 0);  // nothing left running
}

#if TESSARAN_WORLD_BUILD
TEST_F(WorldTest, TheVideoToolComponentMatchesTheDigestsTheBuildTrusts) {
  // name serves both as part of the download address and as the file name under /usr/bin. size and
  // archive_sha256 describe the compressed download, executable_sha256 the program after
  // decompression.
  struct Tool {
    const char* name;
    const char* archive_sha256;
    const char* executable_sha256;
    std::size_t size;
  };
  for (const Tool& tool : {Tool{"ffmpeg", TESSARAN_FFMPEG_LINUX_X64_ARCHIVE_SHA256,
                                TESSARAN_FFMPEG_LINUX_X64_EXECUTABLE_SHA256, TESSARAN_FFMPEG_LINUX_X64_SIZE},
                           Tool{"ffprobe", TESSARAN_FFPROBE_LINUX_X64_ARCHIVE_SHA256,
                                TESSARAN_FFPROBE_LINUX_X64_EXECUTABLE_SHA256, TESSARAN_FFPROBE_LINUX_X64_SIZE}}) {
    // Both tools run through the same lines, so a failure has to say which one it was.
    SCOPED_TRACE(tool.name);
    auto archive = get(fmt::format("https://cdn.tessaran.test/ait/tessaran-desktop/tools/ffmpeg/{}/{}-linux-x64.zst",
                                   video::kComponentVersion, tool.name));
    ASSERT_EQ(archive.status, 200);
    EXPECT_EQ(archive.body.size(), tool.size);
    EXPECT_EQ(sha256_hex(archive.body), tool.archive_sha256);
    // Decompressed, it is Debian's executable itself.
    const fs::path compressed = home.root() / (std::string(tool.name) + ".zst");
    std::ofstream(compressed, std::ios::binary) << archive.body;
    auto unzstd = testing::ChildProcess::spawn(
        {.argv = {"/usr/bin/zstd", "-q", "-d", "-f", compressed.string(), "-o", (home.root() / tool.name).string()},
         .env = std::nullopt,
         .cwd = std::nullopt});
    ASSERT_EQ(unzstd.wait_for_exit(60s), 0);
    EXPECT_EQ(sha256_hex(read_file(home.root() / tool.name)), tool.executable_sha256);
    // The installed program is held to the same digest as the decompressed one, so the two must be
    // identical. A different package in /usr/bin fails here even when the download is right.
    EXPECT_EQ(sha256_hex(read_file(fs::path("/usr/bin") / tool.name)), tool.executable_sha256);
  }
}

TEST_F(WorldTest, TheUpdateIsNewerAndSignedWithTheKeyTheBuildTrusts) {
  json manifest = world_json("/__world/state");  // the world answers at all
  auto latest = get("https://cdn.tessaran.test/ait/tessaran-desktop/latest.json");
  ASSERT_EQ(latest.status, 200);
  manifest = json::parse(latest.body);
  // A result of 1 means the first version is the newer one; an equal version would not count as an
  // update.
  EXPECT_EQ(framework::plugins::compare_versions(manifest["version"].get<std::string>(), TESSARAN_APP_VERSION), 1);
  EXPECT_FALSE(manifest["notes"].get<std::string>().empty());
  // A reference into manifest, so manifest must not be assigned again while row is in use.
  const json& row = manifest["platforms"]["linux-x86_64"];
  const std::string url = row["url"];
  ASSERT_TRUE(url.starts_with("https://cdn.tessaran.test/")) << url;
  auto package = get(url);
  ASSERT_EQ(package.status, 200);
  const fs::path file = home.root() / "package";
  std::ofstream(file, std::ios::binary) << package.body;

  auto key = framework::plugins::decode_minisign_public_key(TESSARAN_UPDATER_PUBKEY);
  ASSERT_TRUE(key.has_value()) << key.error();
  auto verified = framework::plugins::verify_minisign_file(*key, row["signature"].get<std::string>(), file);
  EXPECT_TRUE(verified.has_value()) << verified.error();
  // The signed comment names the offered file and version, or the program installs nothing.
  auto signature = framework::plugins::parse_minisign_signature(row["signature"].get<std::string>());
  ASSERT_TRUE(signature.has_value()) << signature.error();
  // The file name is whatever follows the last slash of the address: ".../a/b.pkg" gives "b.pkg".
  auto named = framework::plugins::check_trusted_comment_names(
      signature->trusted_comment, url.substr(url.rfind('/') + 1), manifest["version"].get<std::string>());
  EXPECT_TRUE(named.has_value()) << named.error();
  // One changed byte fails the check.
  package.body[package.body.size() / 2] ^= 1;
  // The same path is rewritten with the same length and one bit flipped in the middle. Key and
  // signature are unchanged, so only the content can make the check fail.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << package.body;
  EXPECT_FALSE(framework::plugins::verify_minisign_file(*key, row["signature"].get<std::string>(), file).has_value());
}
#endif

}  // namespace
}  // namespace tessaran::world
