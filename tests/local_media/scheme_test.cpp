/*
 * Checks serve_local_protocol, which answers tessaran-local URLs for opened media, scrub frames
 * and onboarding heroes, and the pool that runs such requests. Most tests open a file through the
 * fixture, take the announced URL and call the function directly with a window label, method and
 * headers, so no webview is involved. The pool tests go further: one sends requests through a
 * headless app with the handler registered, the other submits jobs to the pool itself.
 */
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>

#include "base/reply.h"
#include "base/threads.h"
#include "local_media/local_images.h"
#include "local_media/local_scheme.h"
#include "local_media_fixture.h"

namespace tessaran::local_media::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Names are compared exactly, case included. An absent header gives nullopt, which differs from
// one with an empty value, so tests can require that a header is missing.
std::optional<std::string> header(const LocalResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

class Scheme : public LocalMediaTest {
 protected:
  // Points into the app's own states, so what a test registers there is seen by the next request.
  LocalStates states() {
    return {&images(), &app->state<video::FrameSessionState>(), &app->state<onboarding::OnboardingHeroesState>()};
  }
  // Opens the file and gives its URL.
  std::string opened(const std::filesystem::path& path) {
    EXPECT_TRUE(open_local_media(*app, path).opened) << path;
    // The newest event is the file just opened; a test with two files must keep the first URL
    // before opening the second.
    return image_events.back()["imageUrl"];
  }
  // The default label is a tab, which may load opened media but not the heroes.
  LocalResponse get(const std::string& url, Headers headers = {}, std::string label = "tab-1",
                    std::string method = "GET") {
    return serve_local_protocol(states(), LocalRequest{std::move(label), std::move(method), url, std::move(headers)});
  }
  LocalResponse ranged(const std::string& url, const std::string& range, std::string method = "GET") {
    return get(url, {{"Range", range}}, "tab-1", std::move(method));
  }
};

TEST_F(Scheme, LabelsMethodsAndTheUrlGrammar) {
  const std::string url = opened(write("p.png", png_bytes(1000)));
  const std::string id = image_events.back()["id"];
  EXPECT_EQ(get(url, {}, "preferences").status, 403);
  EXPECT_TRUE(get(url, {}, "preferences").body.empty());
  EXPECT_EQ(get(url, {}, "preferences", "POST").status, 403);  // the label first
  EXPECT_EQ(get(url, {}, "main", "POST").status, 405);
  for (const auto& label : {"main", "home", "tools", "tab-a1"}) EXPECT_EQ(get(url, {}, label).status, 200) << label;

  const std::string base = "tessaran-local://localhost/" + id;
  // Each entry departs from a working URL in one respect: a query, a fragment, a slash, a port, a
  // user, the host's case, a file name that isn't this entry's, a bad id or another scheme. None
  // of them may be repaired and served.
  for (const std::string& bad : std::vector<std::string>{
           url + "?v=1", url + "?", url + "#x", url + "/", "tessaran-local://localhost:80/" + id + "/image.png",
           "tessaran-local://u@localhost/" + id + "/image.png", "tessaran-local://LOCALHOST/" + id + "/image.png",
           base + "/image.jpeg", base + "/video.m4v", base + "/image.jpg",
           std::string("tessaran-local://localhost/x/image.png"), "https://localhost/" + id + "/image.png"}) {
    auto response = get(bad);
    EXPECT_EQ(response.status, 404) << bad;
    EXPECT_EQ(header(response, "Accept-Ranges"), "bytes") << bad;  // the standard set
  }
  // The file name ignores case, although the host above did not.
  auto upper = get(base + "/IMAGE.PNG");
  EXPECT_EQ(upper.status, 200);
  // The list is compared as a whole, so an added, missing or reordered header fails too.
  EXPECT_EQ(upper.headers, (Headers{{"Content-Type", "image/png"},
                                    {"Cache-Control", "no-store"},
                                    {"Accept-Ranges", "bytes"},
                                    {"Access-Control-Allow-Origin", "*"},
                                    {"Access-Control-Allow-Methods", "GET, HEAD"},
                                    {"Cross-Origin-Resource-Policy", "cross-origin"},
                                    {"X-Content-Type-Options", "nosniff"},
                                    {"Content-Length", "1000"}}));
  EXPECT_EQ(upper.body, png_bytes(1000));
}

TEST_F(Scheme, ByteRangesOnAThousandByteFile) {
  const std::string image = opened(write("p.png", png_bytes(1000)));
  const std::string video = opened(write("v.webm", webm_bytes(1000)));
  // Both files have 1000 bytes, so 999 is the last position. "-500" means the last 500 bytes and
  // starts at 500; "-5000" and "900-5000" are trimmed to the file; of several ranges the first is
  // used. A range that starts past the end, runs backwards or asks for no bytes is refused, and
  // the unit must be in lower case.
  const std::pair<std::string, std::optional<std::pair<int, int>>> cases[] = {
      {"bytes=0-", std::pair{0, 999}},
      {"bytes=-500", std::pair{500, 999}},
      {"bytes=-5000", std::pair{0, 999}},
      {"bytes=900-5000", std::pair{900, 999}},
      {"bytes= 0-99 , 200-299", std::pair{0, 99}},
      {"bytes=+5-+10", std::pair{5, 10}},
      {"bytes=-0", std::nullopt},
      {"bytes=1000-", std::nullopt},
      {"bytes=50-10", std::nullopt},
      {"Bytes=0-1", std::nullopt},
      {"bytes=a-b", std::nullopt},
      {"bytes=0-\x01", std::nullopt},
  };
  for (const auto& [range, expected] : cases) {
    auto got = parse_byte_range(range, 1000);
    if (!expected) {
      EXPECT_FALSE(got) << range;
      // A bad range on a picture is ignored and the whole picture sent, while a video is refused
      // and told the full size.
      EXPECT_EQ(ranged(image, range).status, 200) << range;
      auto refused = ranged(video, range);
      EXPECT_EQ(refused.status, 416) << range;
      EXPECT_EQ(header(refused, "Content-Range"), "bytes */1000");
      EXPECT_EQ(header(refused, "Content-Length"), "0");
      continue;
    }
    ASSERT_TRUE(got) << range;
    EXPECT_EQ(*got,
              (ByteRange{static_cast<std::uint64_t>(expected->first), static_cast<std::uint64_t>(expected->second)}));
    auto partial = ranged(video, range);
    EXPECT_EQ(partial.status, 206) << range;
    EXPECT_EQ(header(partial, "Content-Range"), fmt::format("bytes {}-{}/1000", expected->first, expected->second));
    // Both ends are included, hence the + 1: 900 to 999 is 100 bytes.
    EXPECT_EQ(partial.body, webm_bytes(1000).substr(expected->first, expected->second - expected->first + 1));
  }
  auto head = get(video, {}, "main", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(header(head, "Content-Length"), "1000");
  EXPECT_TRUE(head.body.empty());
  // Over the scheme a video has to be asked for in ranges; a GET without one is refused, though
  // HEAD still tells the length.
  EXPECT_EQ(get(video).status, 416);
}

TEST_F(Scheme, LongVideoRangesAreCutSoBodiesStayBounded) {
  const std::string video = opened(sparse("big.mp4", mp4_bytes(), 100'000'000));
  auto response = ranged(video, "bytes=0-");
  EXPECT_EQ(response.status, 206);
  // Cut to 8,388,608 bytes, so the last position is 8,388,607; the total stays that of the file,
  // and the player can ask for the rest.
  EXPECT_EQ(header(response, "Content-Range"), "bytes 0-8388607/100000000");
  EXPECT_EQ(response.body.size(), 8'388'608u);
  // Ten bytes are left from here, less than the cut, so the range runs to the end.
  EXPECT_EQ(header(ranged(video, "bytes=99999990-"), "Content-Range"), "bytes 99999990-99999999/100000000");
}

TEST_F(Scheme, AFileChangedAfterOpeningIsRefused) {
  auto path = write("p.png", png_bytes(100));
  const std::string url = opened(path);
  write("p.png", jpeg_bytes(100));
  // The registration still says PNG, so the bytes are compared with it again on each request.
  EXPECT_EQ(get(url).status, 415);
  write("p.png", "");
  EXPECT_EQ(get(url).status, 415);
  sparse("p.png", png_bytes(), 26'214'401);
  EXPECT_EQ(get(url).status, 415);
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(get(url).status, 415);  // answered at once, never blocked on the FIFO
  std::filesystem::remove(path);
  std::filesystem::create_symlink(write("other.png", png_bytes(100)), path);
  EXPECT_EQ(get(url).status, 415);  // a link put in its place is not followed
  clock.advance(std::chrono::seconds(1800));
  // While the registration lasts, a changed file is 415; once it has run out, the same URL is
  // unknown.
  EXPECT_EQ(get(url).status, 404);
}

TEST_F(Scheme, FramesOfScrubSessions) {
  auto folder = dir.path() / "frames";
  std::filesystem::create_directories(folder);
  // FF D9 is the marker that ends a JPEG. A frame without it may still be in the middle of being
  // written.
  std::string jpeg = jpeg_bytes(100) + "\xFF\xD9";
  write("frames/frame-7.jpg", jpeg);
  write("frames/frame-8.jpg", jpeg_bytes(100));  // not complete
  auto token = video::register_frame_folder(app->state<video::FrameSessionState>(), folder);
  ASSERT_TRUE(token);
  const std::string base = "tessaran-local://localhost/" + *token;
  // The number is read as a number, so 007 finds frame-7.jpg.
  auto frame = get(base + "/frame-007.jpg");
  EXPECT_EQ(frame.status, 200);
  EXPECT_EQ(frame.body, jpeg);
  EXPECT_EQ(header(frame, "Cache-Control"), "private, max-age=3600");
  // Frames are not served in ranges, so the header must be absent and not merely different.
  EXPECT_FALSE(header(frame, "Accept-Ranges"));
  EXPECT_EQ(get(base + "/frame-8.jpg").status, 404);
  // HEAD succeeds where GET fails: the completeness of the frame matters only when its bytes are
  // sent.
  EXPECT_EQ(get(base + "/frame-8.jpg", {}, "tab-1", "HEAD").status, 200);
  // Ten digits are too many for a frame number.
  EXPECT_EQ(get(base + "/frame-1234567890.jpg").status, 404);
  auto unknown = get("tessaran-local://localhost/" + std::string(32, 'a') + "/frame-1.jpg");
  EXPECT_EQ(unknown.status, 404);
  // An unknown token with a frame name is answered in the manner of frames, without the header
  // that the other 404 answers carry.
  EXPECT_FALSE(header(unknown, "Accept-Ranges"));
}

TEST_F(Scheme, HeroMediaForTheMainWindowOnly) {
  write("heroes/intro.0123456789ab.png", png_bytes(300));
  write("heroes/wrong.0123456789ab.png", png_bytes(300));
  {
    // The block ends the lock before the requests below, which are answered from this same state.
    // The size recorded for the second file is 299 while it has 300 bytes, so it must not be
    // served.
    auto record = app->state<onboarding::OnboardingHeroesState>().value.lock();
    (*record)->cache = onboarding::OnboardingHeroCache{dir.path() / "heroes", ""};
    (*record)->cached_sizes = {{"intro.0123456789ab.png", 300}, {"wrong.0123456789ab.png", 299}};
  }
  const std::string url = "tessaran-local://localhost/onboarding/intro.0123456789ab.png";
  EXPECT_EQ(get(url, {}, "tab-1").status, 403);
  auto hero = get(url, {}, "main");
  EXPECT_EQ(hero.status, 200);
  EXPECT_EQ(hero.body, png_bytes(300));
  // A malformed range is ignored, as for opened pictures.
  EXPECT_EQ(get(url, {{"Range", "bytes=x"}}, "main").status, 200);
  EXPECT_EQ(get(url, {{"Range", "bytes=10-19"}}, "main").body, png_bytes(300).substr(10, 10));
  EXPECT_EQ(get("tessaran-local://localhost/onboarding/wrong.0123456789ab.png", {}, "main").status, 404);
  EXPECT_EQ(get("tessaran-local://localhost/onboarding/Intro.0123456789ab.png", {}, "main").status, 404);
  // 404 and not 403, even for a tab: the name is no hero name, so the rule about the window
  // doesn't come into play.
  EXPECT_EQ(get("tessaran-local://localhost/onboarding/intro.0123456789ab.gif", {}, "tab-1").status, 404);
}

TEST_F(Scheme, AnOriginIsServedOnlyToTheProductOrTheShell) {
  const std::string url = opened(write("p.png", png_bytes(100)));
  auto shell = get(url, {{"Origin", "tessaran-shell://localhost"}});
  EXPECT_EQ(shell.status, 200);
  // The shell's origin is repeated back, whereas a request without an Origin gets "*".
  EXPECT_EQ(header(shell, "Access-Control-Allow-Origin"), "tessaran-shell://localhost");
  // "null" and a server on this machine are foreign origins like the rest.
  for (const auto& origin : {"https://evil.example", "null", "http://127.0.0.1:8080"}) {
    EXPECT_EQ(get(url, {{"Origin", origin}}).status, 403) << origin;
  }
  EXPECT_EQ(header(get(url), "Access-Control-Allow-Origin"), "*");
}

TEST_F(Scheme, EveryRequestIsAnsweredOnceByABoundedPool) {
  // Four workers and 64 waiting places, far fewer than the 500 requests below.
  auto pool = std::make_shared<LocalProtocolPool>(4, 64);
  framework::AppBuilder builder;
  builder.identifier("com.example.local-scheme-pool")
      .local_scheme("tessaran-app")
      .emplace_state<LocalImageOpenState>()
      .register_uri_scheme("tessaran-local", local_scheme_handler(pool), {.secure = true, .cors_enabled = true});
  // Declared before the built app, so it is destroyed after it.
  platform::headless::HeadlessPlatform own;
  auto built = std::move(builder).build(own);
  ASSERT_TRUE(built) << built.error().text;
  platform::WindowSpec spec;
  spec.webview.label = "main";
  spec.webview.url = "tessaran-app://localhost/";
  ASSERT_TRUE(built->create_window(spec));

  std::vector<std::shared_ptr<platform::headless::PendingScheme>> answers;
  for (int i = 0; i < 500; ++i) {
    answers.push_back(own.request_scheme("main", "tessaran-local://localhost/" + std::string(32, 'a') + "/image.png"));
  }
  ASSERT_TRUE(own.wait_until(
      [&] { return std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a->ready(); }); }));
  ASSERT_TRUE(own.wait_until([&] { return pool->idle(); }));  // no worker holds the app any more
  int served = 0, busy = 0;
  for (const auto& answer : answers) {
    const int status = answer->get().status;
    // 404 means that a worker ran the request and didn't know the id; 503 means that there was no
    // room for it.
    served += status == 404;
    busy += status == 503;
  }
  // The two add up to 500 only if no request got a different status.
  EXPECT_EQ(served + busy, 500);
  // The first 64 requests always find a place, however slowly the workers start.
  EXPECT_GE(served, 64);
  EXPECT_LE(pool->started_workers(), 4u);
}

TEST(LocalSchemePool, AJobThatThrowsFailsOnlyItsOwnRequestAndThePoolGoesOn) {
  std::vector<std::string> panics;
  // The hook runs on the pool's thread while the vector belongs to the test.
  std::mutex panics_mutex;
  threads::set_panic_hook([&](std::string_view, std::string_view what) {
    std::lock_guard lock(panics_mutex);
    panics.emplace_back(what);
  });
  // A single worker, so the second job shows that the pool still runs jobs after the first one
  // threw.
  auto pool = std::make_shared<LocalProtocolPool>(1, 8);
  auto [failed_told, failed_heard] = reply::channel<std::string>();
  auto [served_told, served_heard] = reply::channel<bool>();
  // The second function is called when the job throws, and gets the exception's text; this is how
  // the request would still be answered.
  ASSERT_TRUE(pool->try_submit([] { throw std::runtime_error("disk on fire"); },
                               [to = failed_told](std::string_view what) { to.send(std::string(what)); }));
  ASSERT_TRUE(pool->try_submit([to = served_told] { to.send(true); }));
  // A timeout becomes an empty text and fails the comparison instead of hanging the test.
  EXPECT_EQ(failed_heard.wait_for(std::chrono::seconds(30)).value_or(""), "disk on fire");
  EXPECT_TRUE(served_heard.wait_for(std::chrono::seconds(30)).value_or(false));
  // The hook refers to locals of this test, so it must be gone before they are.
  threads::set_panic_hook(nullptr);
  std::lock_guard lock(panics_mutex);
  ASSERT_EQ(panics.size(), 1u);
  // The hook's text has a prefix that names the source; the job's own failure callback got the
  // bare message.
  EXPECT_EQ(panics[0], "local scheme request: disk on fire");
}

}  // namespace
}  // namespace tessaran::local_media::testing
