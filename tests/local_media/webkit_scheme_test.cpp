// The tessaran-local scheme in WebKitGTK under the shared Xvfb: an opened PNG decodes in
// an <img>, fetch with a Range gets 206, a window that is neither the shell nor a product
// tab is refused, a <video> on the scheme shows the engine's limit for media, and a
// product tab's page shows a scrub frame by its frame URL.

#include <string>

#include "base/process.h"
#include "gtk_fixture.h"
#include "https_server.h"
#include "local_media/local_images.h"
#include "local_media/local_scheme.h"
#include "local_media/loopback_media.h"
#include "onboarding/onboarding_state.h"
#include "video/frame_folders.h"

namespace tessaran::local_media {
namespace {

using namespace platform::gtk::testing_support;

// True only if ffmpeg could be started and also exited with success, so a missing program and a
// bad argument both fail the caller's assertion.
bool make_media(const std::vector<std::string>& args) {
  auto run = process::run_to_completion({.program = "/usr/bin/ffmpeg", .args = args}, {});
  return run && run->status.success();
}

// Runs a real GTK backend with an app on top of it. Tests put pages into pages_, open windows on
// them and read the result back through the window title, the one channel these pages use to
// report.
class WebkitLocalScheme : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both tools are checked before anything is created, because the backend needs a display and
    // the tests need generated media.
    if (!Xvfb::instance().ready()) TESSARAN_SKIP_MISSING_TOOL("no Xvfb to run the GTK backend on");
    if (!std::filesystem::exists("/usr/bin/ffmpeg")) TESSARAN_SKIP_MISSING_TOOL("no ffmpeg to make media");
    platform::gtk::GtkPlatformOptions options;
    // The web data lives under the temporary home, so nothing carries over from one test to the
    // next.
    options.data_dir = home_.root() / "webview";
    options.identifier = "tessaran-test";
    auto created = platform::gtk::GtkPlatform::create(options);
    ASSERT_TRUE(created) << created.error();
    platform_ = std::move(*created);
    framework::AppBuilder builder;
    builder.identifier("tessaran-test")
        .emplace_state<LocalImageOpenState>()
        .emplace_state<LoopbackMediaServer>()
        .emplace_state<video::FrameSessionState>()
        .emplace_state<onboarding::OnboardingHeroesState>()
        // The shell's own pages, whose origin the scheme admits.
        .register_uri_scheme(
            "tessaran-shell",
            [this](framework::App&, platform::SchemeRequest request, platform::SchemeResponder respond) {
              // The lookup happens when the engine asks for the page, so an entry must be in
              // pages_ before its window is created. A URL without an entry gets a 404.
              auto page = pages_.find(request.url);
              std::string text = page == pages_.end() ? "not found" : page->second;
              platform::SchemeResponse response;
              response.status = page == pages_.end() ? 404 : 200;
              response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
              response.body.assign(text.begin(), text.end());
              respond(std::move(response));
            },
            {.secure = true, .cors_enabled = true})
        .register_uri_scheme("tessaran-local", local_scheme_handler(), {.secure = true, .cors_enabled = true});
    // Building consumes the builder and ties the app to the platform, which must therefore outlive
    // it.
    auto built = std::move(builder).build(*platform_);
    ASSERT_TRUE(built) << built.error().text;
    app_ = *built;
    app_->start();
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when there may be no app. The order
    // matters: stop the app, drop the handle, and only then destroy the platform it was built on.
    if (app_) app_->stop();  // handles still held elsewhere may then outlive the backend
    app_.reset();
    platform_.reset();
  }

  // Opens the file and takes the pending opens, as a page would, returning the newest image URL.
  // An empty string means that nothing was pending, so callers assert on it before building a
  // page.
  std::string open(const std::filesystem::path& path) {
    EXPECT_TRUE(open_local_media(*app_, path).opened) << path;
    auto taken = take_pending_local_image_opens(*app_, app_->state<LocalImageOpenState>());
    return taken.empty() ? std::string() : taken.back()["imageUrl"].get<std::string>();
  }

  // Opens a window on `page` and waits for the title its script sets.
  std::string title_of(const std::string& label, const std::string& body, std::vector<std::string> scripts = {}) {
    // The label names both the page and the webview. The scheme treats windows differently by
    // label, so "main" and "preferences" get different answers for the same URL.
    const std::string url = "tessaran-shell://localhost/" + label + ".html";
    pages_[url] = "<!doctype html><title>loading</title><body>" + body + "</body>";
    // The handler outlives this call: it keeps its own copy of the title.
    auto title = std::make_shared<std::string>();
    framework::WebviewHandlers handlers;
    handlers.on_title_changed = [title](framework::App&, const std::string&, const std::string& t) { *title = t; };
    platform::WindowSpec spec;
    spec.webview.label = label;
    spec.webview.url = url;
    spec.webview.init_scripts = std::move(scripts);
    EXPECT_TRUE(app_->create_window(spec, handlers));
    // Title changes arrive only while the main loop is pumped. "loading" is the placeholder from
    // the markup and does not end the wait. After a timeout the last title is still returned, so
    // the caller's comparison shows how far the page got.
    EXPECT_TRUE(pump_until([&] { return !title->empty() && *title != "loading"; }, 60s)) << label;
    return *title;
  }

  tessaran::testing::TempHome home_;
  std::unique_ptr<platform::gtk::GtkPlatform> platform_;
  std::optional<framework::App> app_;
  std::map<std::string, std::string> pages_;
};

TEST_F(WebkitLocalScheme, ImagesDecodeRangesAnswerAndOtherWindowsAreRefused) {
  const auto png = home_.root() / "red.png";
  // The picture is 6 pixels wide, so a naturalWidth of 6 shows that it was really decoded.
  ASSERT_TRUE(make_media({"-v", "error", "-f", "lavfi", "-i", "color=red:s=6x4", "-frames:v", "1", png.string()}));
  const std::string url = open(png);
  ASSERT_FALSE(url.empty());
  // The fetch starts from onload, so one title reports both steps. A byte range includes both
  // ends: bytes=0-9 is 10 bytes, answered with status 206.
  EXPECT_EQ(title_of("main", "<img id=i src='" + url + R"('><script>
const img = document.getElementById('i');
img.onload = () => fetch(')" + url +
                                 R"(', {headers: {Range: 'bytes=0-9'}})
  .then(r => r.arrayBuffer().then(b => document.title = 'img ' + img.naturalWidth + ' fetch ' + r.status + ' ' + b.byteLength))
  .catch(e => document.title = 'fetch failed ' + e);
img.onerror = () => document.title = 'img failed';
</script>)"),
            "img 6 fetch 206 10");
  // The same URL is asked for from a page of the same origin in a window with another label.
  // "status 403" means the page could read the answer; "refused" would mean that the fetch itself
  // had failed.
  EXPECT_EQ(title_of("preferences", "<script>fetch('" + url + R"(')
  .then(r => document.title = 'status ' + r.status).catch(e => document.title = 'refused');
</script>)"),
            "status 403");
}

TEST_F(WebkitLocalScheme, VideoOnTheSchemeIsNotPlayableByTheEngine) {
  const auto webm = home_.root() / "clip.webm";
  ASSERT_TRUE(make_media({"-v", "error", "-f", "lavfi", "-i", "testsrc=s=64x48:d=1", "-c:v", "libvpx-vp9", "-b:v",
                          "100k", webm.string()}));
  const std::string url = open(webm);
  ASSERT_FALSE(url.empty());
  // Code 4 is MEDIA_ERR_SRC_NOT_SUPPORTED. No init script is passed here, so the element loads the
  // scheme URL directly.
  EXPECT_EQ(title_of("main", "<video id=v muted src='" + url + R"('></video><script>
const v = document.getElementById('v');
v.onloadeddata = () => document.title = 'loaded';
v.onerror = () => document.title = 'error ' + (v.error ? v.error.code : 0);
</script>)"),
            "error 4");
}

TEST_F(WebkitLocalScheme, APageWithTheLoopbackScriptPlaysTheOpenedVideoByItsImageUrl) {
  const auto webm = home_.root() / "clip.webm";
  ASSERT_TRUE(make_media({"-v", "error", "-f", "lavfi", "-i", "testsrc=s=64x48:d=1", "-c:v", "libvpx-vp9", "-b:v",
                          "100k", webm.string()}));
  const std::string url = open(webm);
  ASSERT_FALSE(url.empty());
  // This script is what differs from the previous test: the clip and its URL are made the same
  // way, but here the video plays.
  auto script = loopback_media_tab_script(*app_);
  ASSERT_TRUE(script);
  // One element from the parsed page, one made and pointed at the URL by script.
  EXPECT_EQ(title_of("main", "<video id=v muted src='" + url + R"('></video><script>
const made = document.createElement('video');
made.muted = true;
made.src = ')" + url + R"(';
document.body.appendChild(made);
const sizes = [];
for (const v of [document.getElementById('v'), made]) {
  v.onloadeddata = () => { sizes.push(v.videoWidth); if (sizes.length === 2) document.title = 'loaded ' + sizes.join(' '); };
  v.onerror = () => document.title = 'error ' + (v.error ? v.error.code : 0);
}
</script>)",
                     {*script}),
            "loaded 64 64");
}

// A page served by the stand-in in a product tab shows a frame of a registered frame folder.
TEST_F(WebkitLocalScheme, ScrubFrameShowsInAProductTabPage) {
  const auto frames = home_.root() / "frames";
  std::filesystem::create_directories(frames);
  // The file name is fixed by the URL form: frame 0 of a folder is requested as frame-0.jpg.
  ASSERT_TRUE(make_media({"-v", "error", "-f", "lavfi", "-i", "testsrc=s=640x360", "-frames:v", "1", "-q:v", "5",
                          (frames / "frame-0.jpg").string()}));
  // The token stands for the folder in the frame URL, so the page never sees a file path.
  auto token = video::register_frame_folder(app_->state<video::FrameSessionState>(), frames);
  ASSERT_TRUE(token);
  const std::string frame = video::frame_url(*token, 0);
  EXPECT_EQ(frame, "tessaran-local://localhost/" + *token + "/frame-0.jpg");

  tessaran::testing::StandInServer server(tessaran::testing::StandInServer::Mode::PlainHttp);
  auto page = tessaran::testing::Reply::text(200, "<!doctype html><title>loading</title><img id=i src='" + frame +
                                                      R"('><script>
const img = document.getElementById('i');
img.onload = () => document.title = 'frame ' + img.naturalWidth + 'x' + img.naturalHeight;
img.onerror = () => document.title = 'frame failed';
</script>)");
  // The page must be served as HTML; as plain text the engine would display the markup and run no
  // script.
  page.content_type = "text/html; charset=utf-8";
  server.route("GET", "/scrub.html", page);

  auto title = std::make_shared<std::string>();
  framework::WebviewHandlers handlers;
  handlers.on_title_changed = [title](framework::App&, const std::string&, const std::string& t) { *title = t; };
  platform::WindowSpec spec;
  spec.webview.label = "home";
  // The page comes over HTTP from the loopback address, not from the shell's scheme, so title_of
  // cannot be used and the window is set up by hand.
  spec.webview.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/scrub.html";
  ASSERT_TRUE(app_->create_window(spec, handlers));
  // Both outcomes begin with "frame", so a failed image ends the wait immediately, without running
  // into the timeout.
  ASSERT_TRUE(pump_until([&] { return title->starts_with("frame"); }, 60s)) << *title;
  EXPECT_EQ(*title, "frame 640x360");
}

}  // namespace
}  // namespace tessaran::local_media
