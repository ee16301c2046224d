// Preparing scrub sessions for real: the source fetched over loopback TLS from the
// stand-in, Debian's ffprobe and ffmpeg, the frame folders registered, and every way
// a preparation can end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/log_capture.h"
#include "export_fixture.h"
#include "video/scrub_events.h"
#include "video/scrub_folders.h"
#include "video/scrub_session.h"
#include "video/scrub_state.h"
#include "wait_until.h"

namespace tessaran::video {
namespace {

using tessaran::testing::wait_until;
using ::testing::HasSubstr;

// Sets up the preparation with the test's own hooks and offers the page's open and close events.
// An open hands its work to the engine's workers, so tests call wait_idle before they look at the
// result.
class ScrubSessionTest : public testing::ExportFixture {
 protected:
  void SetUp() override {
    ExportFixture::SetUp();
    // A skip inside the base SetUp leaves just that function, so it has to be asked for here
    // before more is built.
    if (IsSkipped()) return;
    install_component();
    // Encoded once per process and shared by the tests, which only read it. The process id in the
    // name keeps test programs running side by side apart.
    static const std::filesystem::path shared = [] {
      auto dir = std::filesystem::temp_directory_path() / fmt::format("tessaran-scrub-src-{}", ::getpid());
      std::filesystem::create_directories(dir);
      // 25 frames a second for 1.6 seconds make 40 frames, the count the tests expect.
      const std::string luma = "color=c=black:s=320x240:r=25:d=1.6,format=yuv420p,geq=lum='16+5*N':cb=128:cr=128";
      testing::make_media(dir, "bands.mp4", {"-f", "lavfi", "-i", luma, "-c:v", "libx264", "-bf", "3", "-g", "12"});
      testing::make_media(dir, "bands.webm", {"-f", "lavfi", "-i", luma, "-c:v", "libvpx", "-g", "12"});
      testing::make_media(dir, "bands.ts", {"-f", "lavfi", "-i", luma, "-c:v", "libx264", "-f", "mpegts"});
      testing::make_media(dir, "tone.m4a", {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"});
      return dir;
    }();
    sources = shared;
    root = home.cache_home() / "scrub";
    ASSERT_TRUE(reset_scrub_cache(root));
    preparation.engine = &scrub;
    preparation.frames = &frames;
    preparation.export_engine = &engine;
    preparation.scrub_root = root;
    preparation.user_agent = "TessaranDesktop/test";
    // Reads the member at each call, so a test can lower free_space after this setup.
    preparation.free_space = [this](const std::filesystem::path&) { return free_space; };
    // As the program's setup gives it: only the media hosts of the settings.
    preparation.source_redirect_allowed = [](const Url& url) {
      // A url with an explicit port is refused even on the right host.
      return url.scheme() == "https" && url.host() == "api.tessaran.test" && !url.port();
    };
    // May run on a worker, hence the lock around states. The snapshot and its text are made before
    // that lock is taken.
    preparation.push_state = [this] {
      std::string json;
      scrub_state_json(scrub_sessions_snapshot(scrub), json);
      std::lock_guard lock(record.mutex);
      states.push_back(json);
    };
  }

  // Takes the same entry point as an event from the page, with https as the sole rule for the
  // source url and the engine's own workers for the tasks.
  void event(std::string_view name, nlohmann::ordered_json payload) {
    handle_video_frames_event(
        preparation, name, payload, [](const Url& url) { return url.scheme() == "https"; },
        [this](std::function<void()> task) { engine_services(engine)->spawn(std::move(task)); });
  }
  void open(const std::string& id, const std::string& url) { event("video-frames-open", {{"id", id}, {"url", url}}); }

  std::string state() {
    std::string json;
    scrub_state_json(scrub_sessions_snapshot(scrub), json);
    return json;
  }
  // Counts folders directly under the scrub root; zero means that no preparation left its work
  // behind.
  std::size_t work_folders() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root)) count += entry.is_directory() ? 1 : 0;
    return count;
  }

  ScrubEngine scrub;
  FrameSessionState frames;
  ScrubPreparation preparation;
  std::filesystem::path sources;
  std::filesystem::path root;
  std::vector<std::string> states;
};

TEST_F(ScrubSessionTest, MP4AndWebMBecomeReadyWithTheirFrames) {
  log::LogCapture capture;
  for (const char* name : {"bands.mp4", "bands.webm"}) {
    // Character 6 is the first letter of the extension: m for mp4, w for webm.
    const std::string id = std::string("scrub-") + (name[6] == 'm' ? "mp4-01" : "webm-1");
    open(id, serve(name, sources / name));
    wait_idle();
    std::string token;
    std::filesystem::path folder;
    {
      auto sessions = scrub.sessions.lock();
      auto& session = (**sessions).at(id);
      ASSERT_EQ(session.phase, ScrubPhase::ready) << name << " " << state();
      EXPECT_EQ(session.frames->size(), 40u);
      ASSERT_TRUE(session.token);
      // Copied out of the session, because both are checked again after the close has removed it.
      token = *session.token;
      folder = *session.frames_dir;
      // Ready has to mean that the first frame can already be shown.
      EXPECT_TRUE(session.extracted.contains(0));
    }
    EXPECT_EQ(frame_folder_for_token(frames, token), folder);
    EXPECT_TRUE(std::filesystem::exists(folder / "frame-0.jpg"));
    // The frame URL carries the token: the log hides it.
    std::string logged;
    // All messages are joined so that the search for the token covers every line logged so far.
    for (const auto& line : capture.messages()) logged += line + "\n";
    EXPECT_THAT(logged, HasSubstr(fmt::format("scrub[{}]: 40 frames, first at [url]", id)));
    EXPECT_EQ(logged.find(token), std::string::npos);
    EXPECT_THAT(state(),
                HasSubstr(fmt::format(R"("{}":{{"phase":"ready","token":"{}","frameCount":40,"fps":25.0)", id, token)));
    // The folder is checked right after this call without waiting, so a close has to delete it
    // before the event returns.
    event("video-frames-close", {{"id", id}});
    EXPECT_FALSE(std::filesystem::exists(folder));
  }
  EXPECT_EQ(work_folders(), 0u);
}

TEST_F(ScrubSessionTest, FailuresAreRecordedAndLeaveNoWorkFolder) {
  // An answer without a body counts as a failed download.
  product.add_avatar("empty.mp4", "video/mp4", "");
  // A playlist naming a local file: the tools' format allow-list refuses it.
  product.add_avatar(
      "list.m3u8", "application/vnd.apple.mpegurl",
      "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.6,\n" + (sources / "bands.ts").string() + "\n#EXT-X-ENDLIST\n");
  // A redirect to a host or port the settings do not name (here to a video that would scrub).
  (void)serve("bands.mp4", sources / "bands.mp4");
  product.add_avatar_redirect("far.mp4", fmt::format("https://127.0.0.1:{}/avatars/bands.mp4", product.port()));
  struct Case {
    std::string id;
    std::string url;
    const char* code;
  };
  // The first three fail while the source is fetched and report network. The others arrive whole,
  // but the tools refuse the container or find no picture in it, which is decode_failed.
  const std::vector<Case> cases = {
      {"fail-far1", "https://api.tessaran.test/avatars/far.mp4", "network"},
      {"fail-404", "https://api.tessaran.test/avatars/missing.mp4", "network"},
      {"fail-empty", "https://api.tessaran.test/avatars/empty.mp4", "network"},
      {"fail-ts01", serve("bands.ts", sources / "bands.ts", "video/mp2t"), "decode_failed"},
      {"fail-audio", serve("tone.m4a", sources / "tone.m4a", "audio/mp4"), "decode_failed"},
      {"fail-hls01", "https://api.tessaran.test/avatars/list.m3u8", "decode_failed"},
  };
  for (const auto& c : cases) {
    open(c.id, c.url);
    wait_idle();
    EXPECT_THAT(state(),
                HasSubstr(fmt::format(R"("{}":{{"phase":"failed","frameCount":0,"code":"{}"}})", c.id, c.code)))
        << c.id;
    EXPECT_EQ(work_folders(), 0u) << c.id;
    // Clears the recorded failure, so the next case starts from an empty state.
    event("video-frames-close", {{"id", c.id}});
  }
  // Too little room for the announced length: "permission", the download never starts.
  free_space = 1000;
  open("fail-room1", serve("bands.mp4", sources / "bands.mp4"));
  wait_idle();
  EXPECT_THAT(state(), HasSubstr(R"("code":"permission")"));
  EXPECT_EQ(work_folders(), 0u);
}

TEST_F(ScrubSessionTest, AdmissionLimitsAndAClosedDownload) {
  // A source that trickles: the session is closed while it downloads.
  product.script_next(
      tessaran::testing::Reply::text(200, std::string(200'000, 'x')).slowly(1000, std::chrono::milliseconds(20)));
  // This session has to stay open during the whole admission check, which is why its source is
  // slow.
  open("slow-0001", "https://api.tessaran.test/avatars/any.mp4");
  (void)wait_until([&] { return state().find("slow-0001") != std::string::npos; }, std::chrono::seconds(5));
  open("slow-0001", "https://api.tessaran.test/avatars/other.mp4");  // the same id: ignored
  open("second-01", serve("bands.mp4", sources / "bands.mp4"));
  (void)wait_until([&] { return state().find("second-01") != std::string::npos; }, std::chrono::seconds(5));
  // Two sessions are open at this point, so the third is refused at once and appears as a failure
  // without being prepared.
  open("third-001", serve("bands.webm", sources / "bands.webm"));
  (void)wait_until([&] { return state().find("too_many_sessions") != std::string::npos; }, std::chrono::seconds(5));
  EXPECT_THAT(state(), HasSubstr(R"("third-001":{"phase":"failed","frameCount":0,"code":"too_many_sessions"})"));
  // Closing has to stop the running download; wait_idle then returns, and the late end of the
  // preparation must not bring the session back.
  event("video-frames-close", {{"id", "slow-0001"}});
  wait_idle();
  EXPECT_EQ(state().find("slow-0001"), std::string::npos);
  event("video-frames-close", {{"id", "second-01"}});
  // The third id has no session, just a recorded refusal; a close removes that as well.
  event("video-frames-close", {{"id", "third-001"}});
  EXPECT_EQ(state(), R"({"schema":1,"sessions":{}})");
  EXPECT_EQ(work_folders(), 0u);
  // The repeated open did not even ask the server for its url.
  EXPECT_EQ(requests_for("/avatars/other.mp4"), 0u);
}

}  // namespace
}  // namespace tessaran::video
