// Frame scrubbing: the seek window, the page state and its script, the frame folder
// registry on the fake clock, and frame extraction with the real ffmpeg on lavfi
// fixtures whose luma encodes each frame's number.

#include <atomic>
#include <cctype>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/app_dirs.h"
#include "base/log/log_capture.h"
#include "base/runtime.h"
#include "base/threads.h"
#include "fake_clock.h"
#include "local_media/local_scheme.h"
#include "platform/headless/headless_platform.h"
#include "temp_home.h"
#include "video/arguments.h"
#include "video/export_request.h"
#include "video/frame_folders.h"
#include "video/local_frames.h"
#include "video/media_probe.h"
#include "video/scrub_extraction.h"
#include "video/scrub_folders.h"
#include "video/scrub_front.h"
#include "video/scrub_state.h"
#include "video/scrub_window.h"
#include "video_fixture.h"
#include "wait_until.h"

namespace tessaran::video {
namespace {

namespace support = tessaran::testing;
namespace fixture = tessaran::video::testing;
using tessaran::testing::wait_until;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An index of evenly spaced frames, 40 ms apart by default, so frame 250 lies at 10 s. It is
// shared and constant, as the sessions and plans hold it.
ScrubFrameIndex grid(std::size_t count, std::int64_t step_us = 40'000) {
  std::vector<ProbePacket> frames(count);
  for (std::size_t i = 0; i < count; ++i) frames[i].pts_us = static_cast<std::int64_t>(i) * step_us;
  return std::make_shared<const std::vector<ProbePacket>>(std::move(frames));
}

// A session with its paths set, as preparation leaves it.
ScrubSession& add_session(ScrubEngine& engine, const std::string& id, ScrubFrameIndex frames,
                          const std::filesystem::path& dir) {
  auto sessions = engine.sessions.lock();
  // Creates the session or reuses the one under this id; a new one starts in the preparing phase.
  ScrubSession& session = (**sessions)[id];
  session.frames = std::move(frames);
  // The given folder holds the frame files directly, so tests find them with scrub_frame_file on
  // the same path.
  session.frames_dir = dir;
  // Just a path: the file is not created, and the fake tools do not open it.
  session.source_path = dir / "source.bin";
  return session;
}

template <class F>
auto with_session(ScrubEngine& engine, const std::string& id, F f) {
  // The lock is held while f runs. The plain auto return type drops references, so a returned set
  // or number is a copy that stays valid after the unlock.
  auto sessions = engine.sessions.lock();
  return f((*sessions)->at(id));
}

TEST(ScrubWindow, MissingFrameRuns) {
  // Both ends of the range are included and a run is a first frame and a count: of 3 to 12 without
  // 5, 6 and 10, what remains is 3-4, 7-9 and 11-12.
  EXPECT_THAT(missing_frame_runs(3, 12, {5, 6, 10}), ElementsAre(FrameRun{3, 2}, FrameRun{7, 3}, FrameRun{11, 2}));
  EXPECT_THAT(missing_frame_runs(5, 4, {}), IsEmpty());
  // The range ends at the largest 32-bit number, where a counter stepped once more would wrap to
  // 0.
  EXPECT_THAT(missing_frame_runs(UINT32_MAX - 1, UINT32_MAX, {}), ElementsAre(FrameRun{UINT32_MAX - 1, 2}));
  EXPECT_THAT(missing_frame_runs(0, 2, {0, 1, 2}), IsEmpty());
}

TEST(ScrubWindow, TimeWindowClampsAndSearches) {
  EXPECT_FALSE(scrub_time_window({}, 3));
  auto frames = grid(500);
  // The window reaches 5 s to either side, which is 125 frames of 40 ms.
  EXPECT_EQ(scrub_time_window(*frames, 250), std::pair(125u, 375u));
  EXPECT_EQ(scrub_time_window(*frames, 0), std::pair(0u, 125u));
  // A focus past the end is first moved to the last frame, 499, and the window is then measured
  // back from there.
  EXPECT_EQ(scrub_time_window(*frames, 1'000'000), std::pair(374u, 499u));
}

TEST(ScrubSeekPlan, FocusTwoFiftyPlansNearRunFirst) {
  support::TempDir dir;
  ScrubEngine engine;
  add_session(engine, "a", grid(500), dir.path());
  auto plan = plan_scrub_seek(engine, "a", 250, false, {});
  ASSERT_TRUE(plan);
  // The frames within 5 of the focus come first, 245 to 255, so the picture under the pointer is
  // ready soonest. Then follow the rest behind it, 125 to 244, and the rest ahead, 256 to 375.
  EXPECT_THAT(plan->runs, ElementsAre(FrameRun{245, 11}, FrameRun{125, 120}, FrameRun{256, 120}));
  EXPECT_EQ(plan->generation, 1u);
  // Plans share the one frame index instead of copying it.
  EXPECT_EQ(plan->frames.get(), with_session(engine, "a", [](ScrubSession& s) { return s.frames.get(); }));
}

TEST(ScrubSeekPlan, EdgesOfTheWindow) {
  support::TempDir dir;
  ScrubEngine engine;
  add_session(engine, "a", grid(300), dir.path());
  // Frame 1000000 becomes the last one, 299, and the near run is cut at the end: 294 to 299 are 6
  // frames.
  auto far = plan_scrub_seek(engine, "a", 1'000'000, false, {});
  ASSERT_TRUE(far);
  EXPECT_EQ(with_session(engine, "a", [](ScrubSession& s) { return s.focus_frame; }), 299u);
  EXPECT_EQ(far->runs.front(), (FrameRun{294, 6}));

  auto near_start = plan_scrub_seek(engine, "a", 2, false, {});
  ASSERT_TRUE(near_start);
  // Nothing lies behind the near run, so no empty run is planned for that side. The window ends at
  // 2 + 125 = 127, which leaves 8 to 127 as the second run.
  EXPECT_THAT(near_start->runs, ElementsAre(FrameRun{0, 8}, FrameRun{8, 120}));

  add_session(engine, "b", grid(8), dir.path());
  with_session(engine, "b", [](ScrubSession& s) { s.extracted = {0, 1, 2, 3, 4, 5, 6, 7}; });
  auto none = plan_scrub_seek(engine, "b", 0, false, {});
  // With every frame there the plan still exists and merely has no runs; an empty optional would
  // mean that no plan could be made.
  ASSERT_TRUE(none);
  EXPECT_THAT(none->runs, IsEmpty());
}

TEST(ScrubSeekPlan, HapticTicksOnlyWhenTheFocusMoves) {
  support::TempDir dir;
  ScrubEngine engine;
  add_session(engine, "a", grid(100), dir.path());
  int ticks = 0;
  auto tick = [&] { ++ticks; };
  // A new session already has its focus on frame 0, so this seek moves nothing and gives no tick.
  ASSERT_TRUE(plan_scrub_seek(engine, "a", 0, true, tick));
  EXPECT_EQ(ticks, 0);
  ASSERT_TRUE(plan_scrub_seek(engine, "a", 7, true, tick));
  EXPECT_EQ(ticks, 1);
  // The focus moves here, but the request did not ask for haptics.
  ASSERT_TRUE(plan_scrub_seek(engine, "a", 9, false, tick));
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(with_session(engine, "a", [](ScrubSession& s) { return s.focus_frame; }), 9u);
}

TEST(ScrubSeekPlan, PreparingSessionMovesFocusAndGenerationOnly) {
  ScrubEngine engine;
  {
    auto sessions = engine.sessions.lock();
    (**sessions)["a"];
  }
  // Without an index and paths there is nothing to extract, so no plan comes back. The session
  // still notes the seek, whereas an unknown id is simply refused.
  EXPECT_FALSE(plan_scrub_seek(engine, "a", 40, false, {}));
  EXPECT_FALSE(plan_scrub_seek(engine, "missing", 40, false, {}));
  with_session(engine, "a", [](ScrubSession& s) {
    EXPECT_EQ(s.focus_frame, 0u);  // an empty index clamps to 0
    // The counter rises even without a plan, so that each seek makes the ones before it stale.
    EXPECT_EQ(s.ticket->generation.load(), 1u);
  });
}

TEST(ScrubSeekPlan, JumpAheadDeletesOldFramesFirst) {
  support::TempDir dir;
  ScrubEngine engine;
  add_session(engine, "a", grid(3000), dir.path());
  std::set<std::uint32_t> old;
  // Frames 0 to 40 exist both as files and as entries in the set; the two have to go together, or
  // the page would be told of files that are gone.
  for (std::uint32_t n = 0; n <= 40; ++n) {
    fixture::write_file(scrub_frame_file(dir.path(), n), "x");
    old.insert(n);
  }
  with_session(engine, "a", [&](ScrubSession& s) { s.extracted = old; });
  auto plan = plan_scrub_seek(engine, "a", 1500, false, {});  // 60 s ahead
  ASSERT_TRUE(plan);
  // The files are already gone when the plan is returned, before any new frame is written.
  for (std::uint32_t n = 0; n <= 40; ++n) EXPECT_FALSE(std::filesystem::exists(scrub_frame_file(dir.path(), n)));
  EXPECT_THAT(with_session(engine, "a", [](ScrubSession& s) { return s.extracted; }), IsEmpty());
  // The near run around the new focus, 1495 to 1505.
  EXPECT_EQ(plan->runs.front(), (FrameRun{1495, 11}));
}

// Takes the snapshot first and builds the text from it, the same two steps the pushes use.
std::string state_text(ScrubEngine& engine) {
  std::string out;
  scrub_state_json(scrub_sessions_snapshot(engine), out);
  return out;
}

TEST(ScrubSessionsState, JsonOfSessionsAndFailures) {
  ScrubEngine engine;
  EXPECT_EQ(state_text(engine), R"({"schema":1,"sessions":{}})");
  {
    auto sessions = engine.sessions.lock();
    (**sessions)["p"];  // preparing, nothing probed
    ScrubSession& r = (**sessions)["r"];
    r.phase = ScrubPhase::ready;
    r.token = "0f8b2c7e-1d2a-4c3b-9e4f-5a6b7c8d9e0f";
    r.frames = grid(12);
    r.facts = ProbeFacts{};
    r.facts->frame_rate = 30.0f;
    r.facts->width = 1920;
    r.facts->height = 1080;
    r.facts->duration_us = 400'000;
    r.focus_frame = 10;
    // The ready range is the unbroken stretch around the focus: from 10 it reaches down to 7 and
    // up to 11. Frame 14 is extracted too but lies beyond the gap at 12.
    r.extracted = {7, 8, 9, 10, 11, 14};
  }
  {
    auto failures = engine.failures.lock();
    (*failures)->push_back({"r", ScrubCode::network});  // the session's view wins
    (*failures)->push_back({"x", ScrubCode::too_many_sessions});
  }
  // The ids come out sorted, and values not known yet are left out instead of written as null. The
  // failure recorded for r does not show, as a session under that id exists.
  EXPECT_EQ(state_text(engine),
            R"({"schema":1,"sessions":{"p":{"phase":"preparing","frameCount":0},)"
            R"("r":{"phase":"ready","token":"0f8b2c7e-1d2a-4c3b-9e4f-5a6b7c8d9e0f","frameCount":12,"fps":30.0,)"
            R"("width":1920,"height":1080,"durationUs":400000,"readyFrom":7,"readyTo":11},)"
            R"("x":{"phase":"failed","frameCount":0,"code":"too_many_sessions"}}})");

  // Without the focus frame itself there is no range to report, although its neighbours are still
  // there.
  with_session(engine, "r", [](ScrubSession& s) { s.extracted.erase(10); });
  EXPECT_EQ(state_text(engine).find("readyFrom"), std::string::npos);
  with_session(engine, "r", [](ScrubSession& s) {
    // At the first frame the range must not step below 0.
    s.focus_frame = 0;
    s.extracted = {0, 1, 2, 3, 4, 5};
  });
  EXPECT_NE(state_text(engine).find(R"("readyFrom":0,"readyTo":5)"), std::string::npos);
}

TEST(ScrubSessionsState, FloatText) {
  EXPECT_EQ(shortest_f32_text(30.0f), "30.0");
  EXPECT_EQ(shortest_f32_text(29.97f), "29.97");
  // The shortest digits that read back as the same 32-bit float; whole values keep their .0, as
  // the first line shows.
  EXPECT_EQ(shortest_f32_text(30000.0f / 1001.0f), "29.97003");
  // JSON has no infinity, so the text becomes null.
  EXPECT_EQ(shortest_f32_text(std::numeric_limits<float>::infinity()), "null");
}

TEST(ScrubSessionsState, PushSkipsMainAndPreferences) {
  // Pins the length of the script template, so that an accidental edit to it is noticed.
  EXPECT_EQ(kScrubStateScript.size(), 172u);
  ScrubEngine engine;
  std::map<std::string, std::string> received;
  // The target is two functions, one that lists the webviews and one that runs a script in a
  // webview, so the push can be tested without a window.
  ScrubPageTarget target{[] {
                           return std::vector<std::string>{"main", "preferences", "about", "tab-1", "broken"};
                         },
                         [&](const std::string& label, const std::string& script) -> Result<void> {
                           // One webview that refuses the script must not turn into an error of
                           // the whole push.
                           if (label == "broken") return fail("gone");
                           received[label] = script;
                           return {};
                         }};
  push_scrub_state(engine, target);
  EXPECT_THAT(received, ::testing::ElementsAre(::testing::Key("about"), ::testing::Key("tab-1")));
  EXPECT_EQ(received["about"], scrub_state_script(R"({"schema":1,"sessions":{}})"));
  // The state is put into the script as a plain object literal, with no quoting or parsing step
  // around it.
  EXPECT_NE(received["about"].find("const state = {\"schema\":1,\"sessions\":{}};"), std::string::npos);
}

// The registry keeps four folders. A fifth pushes out the least recently used one, and a folder
// unused for 7200 s expires. In both cases the folder on disk is deleted along with its token.
TEST(ScrubFrameFolders, RegisterLookupEvictAndExpire) {
  support::TempDir root;
  tessaran::testing::FakeClock clock;
  FrameSessionState state;
  std::vector<std::pair<std::string, std::filesystem::path>> made;
  // Registered one second apart, at 0, 1, 2 and 3 s on the fake clock, so their order of use is
  // clear. The clock stands at 4 s afterwards.
  for (int i = 0; i < 4; ++i) {
    auto dir = frame_folder_path(root.path() / fmt::format("w{}", i), "s");
    std::filesystem::create_directories(dir);
    auto token = register_frame_folder(state, dir);
    ASSERT_TRUE(token);
    // The form of a random UUID, version 4, in lower case.
    EXPECT_THAT(*token, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    made.emplace_back(*token, dir);
    clock.advance(std::chrono::seconds(1));
  }
  // Serving refreshes the first, so the second is the least recently used.
  EXPECT_EQ(frame_folder_for_token(state, made[0].first), made[0].second);
  auto upper = made[0].first;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // A token has to match character for character: other spellings of the same UUID, in upper case
  // or in braces, find nothing.
  EXPECT_FALSE(frame_folder_for_token(state, upper));
  EXPECT_FALSE(frame_folder_for_token(state, "{" + made[0].first + "}"));

  auto fifth_dir = root.path() / "w4";
  std::filesystem::create_directories(fifth_dir);
  auto fifth = register_frame_folder(state, fifth_dir);
  ASSERT_TRUE(fifth);
  // The second folder was last used at 1 s, the oldest use once the first had been refreshed at 4
  // s.
  EXPECT_FALSE(std::filesystem::exists(made[1].second));
  EXPECT_FALSE(frame_folder_for_token(state, made[1].first));
  // A lookup counts as a use, so this also refreshes the third folder.
  EXPECT_TRUE(frame_folder_for_token(state, made[2].first));

  clock.advance(std::chrono::seconds(7199));
  // The fifth was registered at 4 s and it is now 7203 s, so it has been idle for 7199 s, just
  // short of the limit. This lookup starts its time anew and carries it over the next step.
  EXPECT_TRUE(frame_folder_for_token(state, *fifth));
  clock.advance(std::chrono::seconds(1));  // the others now idle exactly 7200 s
  EXPECT_FALSE(frame_folder_for_token(state, made[3].first));
  EXPECT_FALSE(std::filesystem::exists(made[3].second));
  EXPECT_TRUE(frame_folder_for_token(state, *fifth));

  // Removing a folder by hand deletes it on disk too, as eviction and expiry do.
  unregister_frame_folder(state, *fifth);
  EXPECT_FALSE(std::filesystem::exists(fifth_dir));
  EXPECT_EQ(frame_url("t", 12), "tessaran-local://localhost/t/frame-12.jpg");
}

TEST(ScrubExtraction, ArgumentsAndSeekText) {
  EXPECT_EQ(scrub_seek_seconds_text(0.0), "0");
  EXPECT_EQ(scrub_seek_seconds_text(1.5), "1.5");
  EXPECT_EQ(scrub_seek_seconds_text(0.04), "0.04");
  // Plain decimals without an exponent, even for very small values.
  EXPECT_EQ(scrub_seek_seconds_text(1e-7), "0.0000001");
  ScrubSeekPlan plan;
  plan.source_path = "/w/source.bin";
  plan.frames_dir = "/w/frames/a";
  // Wider than 640, so the frames are scaled down; the -2 in the filter keeps the height in
  // proportion and even.
  plan.width = 1920;
  // The seek stands before the input and so applies to reading the source. For the run of 11
  // frames from 120, the count limits the output and the start number names the files frame-120 to
  // frame-130. Passthrough keeps frames from being doubled or dropped, which would shift every
  // later number.
  EXPECT_THAT(scrub_extraction_arguments(plan, {120, 11}, "4.8"),
              ElementsAre("-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-ss", "4.8", "-format_whitelist",
                          std::string(kFormatWhitelist), "-protocol_whitelist", "file", "-i", "/w/source.bin", "-an",
                          "-sn", "-map", "0:v:0", "-frames:v", "11", "-fps_mode", "passthrough", "-vf", "scale=640:-2",
                          "-q:v", "5", "-start_number", "120", "-f", "image2", "/w/frames/a/frame-%d.jpg"));
  // At exactly 640 there is nothing to scale, and the filter is left out altogether.
  plan.width = 640;
  auto narrow = scrub_extraction_arguments(plan, {0, 1}, "0");
  EXPECT_EQ(std::find(narrow.begin(), narrow.end(), "-vf"), narrow.end());
}

// The full-range luma of a JPEG near its centre, read back with the real ffmpeg.
int luma_of(const std::filesystem::path& jpeg) {
  process::ChildProcess::Spec spec;
  spec.program = "/usr/bin/ffmpeg";
  // Cuts out a 2 by 2 square in grey, one byte a pixel, so a good run writes exactly 4 bytes.
  spec.args = {"-hide_banner", "-loglevel", "error", "-i", jpeg.string(), "-vf", "crop=2:2:100:100,format=gray",
               "-f",           "rawvideo",  "-"};
  spec.stderr_to = process::Stream::Null;
  auto run = process::run_to_completion(spec, {});
  if (!run || !run->status.success() || run->stdout_bytes.size() != 4) return -1;
  // Through unsigned char, because a plain char may be signed and would turn bright values above
  // 127 negative.
  return static_cast<unsigned char>(run->stdout_bytes[0]);
}

// The name serves as file name and as suffix of the test name, where a dot is not allowed. With no
// extension to go by, the encode arguments have to name the format themselves.
struct Fixture {
  const char* name;
  std::vector<std::string> encode;
};

// Found by GoogleTest through the namespace of the type; without it a failure would print the raw
// bytes of the struct.
void PrintTo(const Fixture& fixture_case, std::ostream* out) { *out << fixture_case.name; }

class ScrubRealTool : public ::testing::TestWithParam<Fixture> {};

// 40 frames at 25 fps whose luma is 16 + 5 n (limited range; 5 n * 255 / 219 in full
// range), so each file tells which frame it holds.
TEST_P(ScrubRealTool, EveryFrameFileHoldsItsFrame) {
  support::TempDir dir;
  std::vector<std::string> args{"-f", "lavfi", "-i",
                                "color=c=black:s=320x240:r=25:d=1.6,format=yuv420p,geq=lum='16+5*N':cb=128:cr=128"};
  args.insert(args.end(), GetParam().encode.begin(), GetParam().encode.end());
  auto source = fixture::make_media(dir.path(), GetParam().name, args);

  auto listing = run_probe_tool("/usr/bin/ffprobe", packet_probe_arguments(source));
  ASSERT_TRUE(listing && listing->status.success());
  auto packets = parse_packet_listing(listing->stdout_bytes);
  // 1.6 s at 25 frames a second.
  ASSERT_EQ(packets.size(), 40u);
  auto stream = run_probe_tool("/usr/bin/ffprobe", probe_arguments(source));
  ASSERT_TRUE(stream && stream->status.success());
  auto facts = read_probe_facts(stream->stdout_bytes);
  ASSERT_TRUE(facts);

  ScrubEngine engine;
  auto frames_dir = frame_folder_path(dir.path(), "a");
  std::filesystem::create_directories(frames_dir);
  {
    // Fills the session by hand with what the real probe found, in place of a full preparation.
    auto sessions = engine.sessions.lock();
    ScrubSession& s = (**sessions)["a"];
    s.frames = std::make_shared<const std::vector<ProbePacket>>(packets);
    s.frames_dir = frames_dir;
    s.source_path = source;
    s.facts = *facts;
  }
  int pushes = 0;
  ScrubExtractionHooks hooks{
      [] { return std::optional<std::filesystem::path>("/usr/bin/ffmpeg"); }, {}, [&] { ++pushes; }};
  // Runs in this thread and returns when the extraction is over. The 5 s window from frame 0
  // covers the whole 1.6 s clip.
  extract_scrub_frames(engine, "a", 0, false, hooks);
  with_session(engine, "a", [](ScrubSession& s) {
    // The session was still preparing before this call; a finished run is what makes it ready.
    EXPECT_EQ(s.phase, ScrubPhase::ready);
    EXPECT_EQ(s.extracted.size(), 40u);
  });
  EXPECT_GE(pushes, 1);
  EXPECT_NE(state_text(engine).find(R"("readyFrom":0,"readyTo":39)"), std::string::npos);
  for (int n = 0; n < 40; ++n) {
    // Frame 10 should read 50 * 255 / 219, about 58.2. Neighbouring frames lie about 5.8 apart, so
    // with a tolerance of 2.5 a file holding the frame next to it fails.
    EXPECT_NEAR(luma_of(scrub_frame_file(frames_dir, static_cast<std::uint32_t>(n))), 5.0 * n * 255 / 219, 2.5)
        << "frame " << n;
  }
}

// The mp4 case has B-frames, which are stored in another order than they are shown, so a frame
// index kept in stored order would give wrong pictures there.
INSTANTIATE_TEST_SUITE_P(Fixtures, ScrubRealTool,
                         ::testing::Values(Fixture{"mp4", {"-c:v", "libx264", "-bf", "3", "-g", "12", "-f", "mp4"}},
                                           Fixture{"webm", {"-c:v", "libvpx", "-g", "12", "-f", "webm"}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ScrubExtraction, NewerSeekDuringARunLeavesItsFilesUnmarked) {
  support::TempDir dir;
  ScrubEngine engine;
  add_session(engine, "a", grid(20), dir.path());
  // Writes the asked frames, then blocks until the test lets it finish.
  auto go = dir.path() / "go";
  // The loop over the arguments leaves the last one, the output pattern with its %d, in last. The
  // script then writes 20 empty frame files, whatever run was asked for, and waits for the go
  // file.
  auto tool = fixture::fake_tool(dir.path(), "ffmpeg",
                                 "for a; do last=$a; done\n"
                                 "i=0; while [ $i -lt 20 ]; do : > \"$(printf \"$last\" $i)\"; i=$((i+1)); done\n"
                                 "while [ ! -e '" +
                                     go.string() + "' ]; do sleep 0.01; done");
  ScrubExtractionHooks hooks{[&] { return std::optional<std::filesystem::path>(tool); }, {}, {}};
  // The extraction blocks until the tool ends, so it gets its own thread while this one sends the
  // newer seek.
  std::thread extraction([&] { extract_scrub_frames(engine, "a", 0, false, hooks); });
  // Covers a check that returns early: the tool is let go and the thread joined, since destroying
  // a thread that is still joinable ends the whole program.
  struct Release {
    std::filesystem::path go;
    std::thread& thread;
    ~Release() {
      if (!thread.joinable()) return;
      fixture::write_file(go, "");
      thread.join();
    }
  } release{go, extraction};
  (void)wait_until([&] { return std::filesystem::exists(scrub_frame_file(dir.path(), 0)); }, std::chrono::seconds(30));
  // The files must be there before the newer seek, or the test would not show that files already
  // written stay unmarked.
  ASSERT_TRUE(std::filesystem::exists(scrub_frame_file(dir.path(), 0)));
  // A newer seek to a frame inside the same window: it plans, so the running plan is stale.
  auto newer = plan_scrub_seek(engine, "a", 3, false, {});
  ASSERT_TRUE(newer);
  // The tool now exits with success, so the newer seek is the sole reason not to accept its
  // frames.
  fixture::write_file(go, "");
  extraction.join();
  with_session(engine, "a", [](ScrubSession& s) {
    // The plan carries the generation of its own seek. The newer seek has raised the session's
    // counter, so the finished run no longer matches and neither marks frames nor makes the
    // session ready.
    EXPECT_THAT(s.extracted, IsEmpty());
    EXPECT_EQ(s.phase, ScrubPhase::preparing);
  });
  EXPECT_TRUE(std::filesystem::exists(scrub_frame_file(dir.path(), 0)));
}

// A tool run that outlasts the end's first wait (a long seek window) keeps the engine: its
// end waits on, so the run's thread never takes the queue's lock of a freed engine.
TEST(ScrubExtraction, TheEngineOutlivesARunLongerThanItsEndsFirstWait) {
  // Held by pointer, so that the test decides when the engine is destroyed.
  auto engine = std::make_unique<ScrubEngine>();
  std::atomic<bool> run_ended{false};
  // The job carries a token of the engine's workers, so it counts as one of them until its
  // function object is gone. That count is what the engine's end waits for.
  const ExtractionTurns::Spawn counted = [&engine](std::function<void()> job) {
    (void)runtime::global().spawn_blocking([job = std::move(job), worker = engine->workers.token()] { job(); });
  };
  engine->extraction_turns.submit(
      [&] {
        // One second longer than the first wait, so the engine's end is certain to run into the
        // limit.
        std::this_thread::sleep_for(kEngineWorkersEndLimit + std::chrono::seconds(1));
        run_ended.store(true);
      },
      counted);
  // Queued behind the long run: the run's thread takes the queue's lock once more for it.
  engine->extraction_turns.submit([] {}, counted);
  tessaran::log::LogCapture capture;
  // Destroys the engine in this thread and has to block until the long run has returned.
  engine.reset();
  // False here would mean that the engine was freed under a running job.
  EXPECT_TRUE(run_ended.load());
  EXPECT_THAT(capture.messages(), ::testing::Contains(::testing::HasSubstr("still running as the engine ends")));
}

// The queue's turn when the pool drops it unrun (the pool is shutting down), and a job that
// throws: neither leaves the queue taken, and everyone waiting for a job is let go.
TEST(ExtractionTurnsQueue, ADroppedTurnAndAThrowingJobLetTheOthersGo) {
  ExtractionTurns turns;
  std::vector<std::function<void()>> held;
  // Keeps the queue's turn instead of running it, so the test can drop it or run it at a chosen
  // moment.
  const ExtractionTurns::Spawn hold = [&held](std::function<void()> job) { held.push_back(std::move(job)); };
  std::vector<std::string> told;
  // The third argument is called when the job is over for whoever waits on it, whether it ran or
  // not.
  turns.submit([&] { told.push_back("first ran"); }, hold, [&] { told.push_back("first"); });
  turns.submit([&] { told.push_back("second ran"); }, hold, [&] { told.push_back("second"); });
  // The queue asks for one turn even with two jobs in it; that single turn works through both.
  ASSERT_EQ(held.size(), 1u);
  // The turn has not begun, so the first job still counts as waiting.
  EXPECT_EQ(turns.waiting(), 1u);
  tessaran::log::LogCapture capture;
  held.clear();  // dropped unrun
  // Both waiters are told, in the order of submission, and neither job has run.
  EXPECT_EQ(told, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(turns.waiting(), 0u);
  EXPECT_THAT(capture.messages(), ::testing::Contains(::testing::HasSubstr("dropped a frame extraction unrun")));

  // The queue is free again; a job that throws is reported and the one behind it runs.
  told.clear();
  turns.submit([] { throw std::runtime_error("bad plan"); }, hold, [&] { told.push_back("thrower"); });
  turns.submit([&] { told.push_back("next ran"); }, hold, [&] { told.push_back("next"); });
  // A new turn was asked for, which shows that the dropped one did not leave the queue marked as
  // busy.
  ASSERT_EQ(held.size(), 1u);
  std::vector<std::string> panics;
  // The exception is not passed on to the caller but reported through this hook, which would
  // otherwise be the program's own.
  threads::set_panic_hook([&](std::string_view, std::string_view what) { panics.emplace_back(what); });
  held.front()();
  // Taken out again at once, because the hook refers to the local list of panics.
  threads::set_panic_hook(nullptr);
  // The waiter of the failed job is told before the next job starts, and the next one runs within
  // the same turn.
  EXPECT_EQ(told, (std::vector<std::string>{"thrower", "next ran", "next"}));
  EXPECT_THAT(panics, ::testing::ElementsAre(::testing::HasSubstr("bad plan")));
  EXPECT_EQ(turns.waiting(), 0u);
  // Destroys the function of a turn that has already run; this must not be mistaken for a dropped
  // turn and tell the waiters again.
  held.clear();
  // Nothing runs twice: the turn was taken.
  EXPECT_EQ(told.size(), 3u);
}

// A fast drag while a tool run is held: the seeks behind it wait in the queue, holding no
// thread, so other blocking work (a sync tick, a download) still starts at once; once the
// run ends, every seek a newer one overtook ends without running the tool.
TEST(ScrubExtraction, AFastDragWaitsInTheQueueNotOnThreads) {
  support::TempDir dir;
  ScrubEngine engine;
  add_session(engine, "a", grid(2000), dir.path());
  const auto go = dir.path() / "go";
  // The tool writes its seventh argument here, one line a run. In the order of
  // scrub_extraction_arguments that is the value after -ss, the seek time in seconds.
  const auto runs = dir.path() / "runs";
  // Notes the seek time of each run, then holds until the test lets it end.
  auto tool = fixture::fake_tool(
      dir.path(), "ffmpeg",
      "echo \"$7\" >> '" + runs.string() + "'\nwhile [ ! -e '" + go.string() + "' ]; do sleep 0.01; done");
  ScrubExtractionHooks hooks{[&] { return std::optional<std::filesystem::path>(tool); }, {}, {}};
  const ExtractionTurns::Spawn pool = [](std::function<void()> job) {
    (void)runtime::global().spawn_blocking(std::move(job));
  };
  // Lets the held run go and waits for the queue to empty, also when a check failed.
  std::atomic<bool> drained{false};
  // Adds an empty job behind all the others and waits until it is over. Since the queue works in
  // order, every seek before it has then ended too, and the captured paths and the engine are no
  // longer in use.
  struct Release {
    ScrubEngine& engine;
    const std::filesystem::path& go;
    std::atomic<bool>& drained;
    const ExtractionTurns::Spawn& pool;
    ~Release() {
      fixture::write_file(go, "");
      engine.extraction_turns.submit([] {}, pool, [this] { drained.store(true); });
      (void)wait_until([this] { return drained.load(); }, std::chrono::seconds(60));
    }
  };
  auto seeks = [&] {
    std::ifstream in(runs);
    std::vector<double> out;
    for (std::string line; std::getline(in, line);) out.push_back(std::stod(line));
    return out;
  };
  {
    // The inner block ends before the results are read, so the release has let the queue run empty
    // by then.
    Release release{engine, go, drained, pool};
    queue_scrub_extraction(engine, "a", 0, false, hooks, pool);
    // Waits for the line of the first run, not just for the submit, so the tool is known to be
    // holding the queue.
    ASSERT_TRUE(wait_until([&] { return seeks().size() == 1; }, std::chrono::seconds(30)));
    // The last focus is 200 * 9 = frame 1800, which lies at 72 s.
    for (std::uint32_t n = 1; n <= 200; ++n) queue_scrub_extraction(engine, "a", n * 9, false, hooks, pool);
    // The running extraction does not count as waiting, so these are exactly the 200 seeks behind
    // it.
    EXPECT_EQ(engine.extraction_turns.waiting(), 200u);
    // Stands for other work on the same pool; it could not start if the waiting seeks held its
    // threads.
    std::atomic<bool> ticked{false};
    (void)runtime::global().spawn_blocking([&ticked] { ticked.store(true); });
    EXPECT_TRUE(wait_until([&] { return ticked.load(); }, std::chrono::seconds(30)));
  }
  ASSERT_TRUE(drained.load());
  // The held run, then the newest seek's runs only: its window is 5 s either side of 72 s.
  const auto ran = seeks();
  ASSERT_GE(ran.size(), 2u);
  // The first seek planned further runs after this one, but it was stale when the tool came back,
  // so just its near run shows up.
  EXPECT_EQ(ran[0], 0.0);
  for (std::size_t i = 1; i < ran.size(); ++i) {
    // 72 s minus and plus 5 s, with a tenth of a second of slack for rounding.
    EXPECT_GE(ran[i], 66.9) << i;
    EXPECT_LE(ran[i], 77.1) << i;
  }
}

TEST(ScrubExtraction, FailedRunMarksNothing) {
  support::TempDir dir;
  ScrubEngine engine;
  add_session(engine, "a", grid(20), dir.path());
  // Writes a frame file and then fails, so the file on disk alone must not count as an extracted
  // frame.
  auto failing =
      fixture::fake_tool(dir.path(), "failing", "for a; do last=$a; done\n: > \"$(printf \"$last\" 0)\"\nexit 1");
  extract_scrub_frames(engine, "a", 0, false, {[&] { return std::optional<std::filesystem::path>(failing); }, {}, {}});
  with_session(engine, "a", [](ScrubSession& s) {
    EXPECT_THAT(s.extracted, IsEmpty());
    // A failed tool run does not end the session; it stays in preparation and another seek can try
    // again.
    EXPECT_EQ(s.phase, ScrubPhase::preparing);
  });
}

TEST(ScrubExtraction, SeekBeforeTheStartIsDecodeFailed) {
  support::TempDir dir;
  ScrubEngine engine;
  add_session(engine, "a", grid(5), dir.path());
  with_session(engine, "a", [](ScrubSession& s) {
    s.facts = ProbeFacts{};
    // The source starts at 1 s, but frame 0 of the index lies at 0, so the seek time would be -1
    // s.
    s.facts->start_time_us = 1'000'000;
  });
  // The tool would succeed, so the failure has to come from the seek time.
  auto tool = fixture::fake_tool(dir.path(), "ffmpeg", "exit 0");
  int pushes = 0;
  extract_scrub_frames(engine, "a", 0, false,
                       {[&] { return std::optional<std::filesystem::path>(tool); }, {}, [&] { ++pushes; }});
  with_session(engine, "a", [](ScrubSession& s) {
    EXPECT_EQ(s.phase, ScrubPhase::failed);
    EXPECT_EQ(s.code, ScrubCode::decode_failed);
  });
  // The page is told of the failure, and once is enough.
  EXPECT_EQ(pushes, 1);
}

// Compares the name with its exact spelling. The marker for a missing header keeps it apart from
// one that is present but empty.
std::string header(const LocalResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "<absent>";
}

TEST(ScrubFrameRoute, ServesOnlyCompleteRegularFramesOfRegisteredTokens) {
  support::TempDir root;
  FrameSessionState state;
  auto dir = root.path() / "frames";
  std::filesystem::create_directories(dir);
  auto token = register_frame_folder(state, dir);
  ASSERT_TRUE(token);
  // A JPEG opens with FF D8 and closes with FF D9; the text between them is no real image, so
  // serving does not depend on decoding it.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "body" + std::string("\xFF\xD9", 2);
  fixture::write_file(scrub_frame_file(dir, 7), jpeg);
  // Lacks the last byte and with it the end marker, like a file the tool is still writing.
  fixture::write_file(scrub_frame_file(dir, 8), jpeg.substr(0, jpeg.size() - 1));  // truncated
  fixture::write_file(root.path() / "outside.jpg", jpeg);
  // The link leads to a complete JPEG, so a refusal can only be about the link itself.
  std::filesystem::create_symlink(root.path() / "outside.jpg", scrub_frame_file(dir, 9));
  auto url = [&](const std::string& tail) { return "tessaran-local://localhost/" + *token + "/" + tail; };

  // Leading zeros are accepted: 007 is frame 7 and finds frame-7.jpg.
  auto ok = serve_local_protocol(state, "tab-abc", "GET", url("frame-007.jpg"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, jpeg);
  EXPECT_EQ(header(ok, "Content-Type"), "image/jpeg");
  EXPECT_EQ(header(ok, "Cache-Control"), "private, max-age=3600");
  EXPECT_EQ(header(ok, "Content-Length"), std::to_string(jpeg.size()));
  EXPECT_EQ(frame_url(*token, 7), url("frame-7.jpg"));
  // The file name part is read without regard to case, unlike the token.
  EXPECT_EQ(serve_local_protocol(state, "main", "GET", url("FRAME-7.JPG")).status, 200);

  auto head = serve_local_protocol(state, "main", "HEAD", url("frame-8.jpg"));  // size only, not read
  // The cut-off file that GET refuses gets a 200 here with its size on disk, one byte short of the
  // full image.
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(header(head, "Content-Length"), std::to_string(jpeg.size() - 1));

  // The token and frame are valid; the label of the asking webview is what refuses the request.
  auto denied = serve_local_protocol(state, "about", "GET", url("frame-7.jpg"));
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(header(denied, "Accept-Ranges"), "bytes");
  // The label is checked before the method, so this is a 403, while the same POST from main gets
  // the 405.
  EXPECT_EQ(serve_local_protocol(state, "preferences", "POST", url("frame-7.jpg")).status, 403);  // label first
  EXPECT_EQ(serve_local_protocol(state, "main", "POST", url("frame-7.jpg")).status, 405);

  std::string upper = *token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // In order: a truncated file, a link, a missing frame, a number of ten digits, then a query, a
  // fragment, a trailing slash and a sign. After them come a token in upper case, encoded dots in
  // the place of the token and behind it, a port and a foreign host. All of them get the same
  // empty 404.
  for (const std::string& uri : std::vector<std::string>{
           url("frame-8.jpg"), url("frame-9.jpg"), url("frame-10.jpg"), url("frame-1234567890.jpg"),
           url("frame-7.jpg?"), url("frame-7.jpg#x"), url("frame-7.jpg/"), url("frame-+7.jpg"),
           "tessaran-local://localhost/" + upper + "/frame-7.jpg", "tessaran-local://localhost/%2e%2e/frame-7.jpg",
           "tessaran-local://localhost/" + *token + "/%2e%2e/frame-7.jpg",
           "tessaran-local://localhost:1/" + *token + "/frame-7.jpg",
           "tessaran-local://other/" + *token + "/frame-7.jpg"}) {
    auto response = serve_local_protocol(state, "main", "GET", uri);
    EXPECT_EQ(response.status, 404) << uri;
    EXPECT_TRUE(response.body.empty()) << uri;
  }
}

TEST(ScrubFolders, PrivateFoldersUnderTheCacheEmptiedAtStart) {
  support::TempHome home;
  auto cache = app_dirs::app_cache_dir("tessaran.test");
  ASSERT_TRUE(cache);
  EXPECT_EQ(*cache, home.cache_home() / "tessaran.test");
  auto root = scrub_cache_root(*cache);
  // Plays the rest of an earlier run that did not clean up after itself.
  std::filesystem::create_directories(root / "left-over" / "frames");
  fixture::write_file(root / "left-over" / "source.bin", "old");
  ASSERT_TRUE(reset_scrub_cache(root));
  // The contents go, but the root itself stays.
  EXPECT_TRUE(std::filesystem::is_empty(root));

  auto work = make_scrub_work_dir(root);
  ASSERT_TRUE(work);
  auto frames = frame_folder_path(*work, "a");
  ASSERT_TRUE(make_private_dirs(root, frames));
  // Checks every level, not just the last one: the folder in between also has to be open to its
  // owner alone.
  for (const auto& dir : {root, *work, *work / "frames", frames}) {
    EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all)
        << dir;
  }
  // A target outside the given root is refused and not created.
  EXPECT_FALSE(make_private_dirs(root, root.parent_path() / "elsewhere"));
}

TEST(ScrubRequests, StrictSeekAndIdReading) {
  using nlohmann::json;
  // The id as the scrub events read it (the page event's reader, shared with the exports).
  using ordered = nlohmann::ordered_json;
  EXPECT_EQ(web_event_request_id(ordered::parse(R"({"id":"abcd-1234"})")), "abcd-1234");
  // Too short, with spaces, a number instead of a string, and a list instead of an object.
  for (const char* bad : {R"({"id":"short"})", R"({"id":"abc def 123"})", R"({"id":12345678})", R"(["abcd-1234"])"}) {
    EXPECT_FALSE(web_event_request_id(ordered::parse(bad))) << bad;
  }
  auto seek = deserialize_seek_request(json::parse(R"({"id":"x","frame":4294967295,"haptic":true})"));
  ASSERT_TRUE(seek);
  // The largest value that fits 32 bits is still accepted; one more is refused below.
  EXPECT_EQ(seek->frame, 4294967295u);
  EXPECT_TRUE(seek->haptic);
  // A missing haptic field means false, whereas an explicit null is refused below.
  EXPECT_FALSE(deserialize_seek_request(json::parse(R"({"frame":0})"))->haptic);
  // The kind of JSON number decides, not its value: 1.0 and 1e2 are whole but are read as floats,
  // and -0 is read as a signed number. All three are refused like the plainly wrong ones.
  for (const char* bad : {R"({"frame":1.0})", R"({"frame":1e2})", R"({"frame":-1})", R"({"frame":-0})",
                          R"({"frame":4294967296})", R"({"frame":"3"})", R"({"frame":null})", R"({})",
                          R"({"frame":3,"haptic":null})", R"({"frame":3,"haptic":1})"}) {
    EXPECT_FALSE(deserialize_seek_request(json::parse(bad))) << bad;
  }
}

TEST(ScrubRequests, RefusalsKeepTheTwoLatestAndCloseRemovesEverything) {
  support::TempDir root;
  ScrubEngine engine;
  FrameSessionState frames;
  int pushes = 0;
  ScrubServices services{engine, frames, [&] { ++pushes; }};
  reject_scrub_request(services, "aaaaaaaa", ScrubCode::bad_payload);
  reject_scrub_request(services, "bbbbbbbb", ScrubCode::bad_payload);
  reject_scrub_request(services, "cccccccc", ScrubCode::too_many_sessions);
  // After three refusals just b and c are left. This one replaces the older entry of b instead of
  // adding a third.
  reject_scrub_request(services, "bbbbbbbb", ScrubCode::network);  // one per id, moved to the back
  EXPECT_EQ(pushes, 4);
  // The text is sorted by id and so does not show which refusal is newer.
  EXPECT_EQ(state_text(engine), R"({"schema":1,"sessions":{"bbbbbbbb":{"phase":"failed","frameCount":0,)"
                                R"("code":"network"},"cccccccc":{"phase":"failed","frameCount":0,)"
                                R"("code":"too_many_sessions"}}})");

  auto work = root.path() / "work";
  auto dir = frame_folder_path(work, "bbbbbbbb");
  std::filesystem::create_directories(dir);
  fixture::write_file(work / "source.bin", "video");
  auto token = register_frame_folder(frames, dir);
  ASSERT_TRUE(token);
  std::shared_ptr<ScrubTicket> ticket;
  {
    auto sessions = engine.sessions.lock();
    ScrubSession& s = (**sessions)["bbbbbbbb"];
    s.token = token;
    s.source_path = work / "source.bin";
    s.frames_dir = dir;
    // Shares ownership of the ticket, so its counter can still be read once the session is gone.
    ticket = s.ticket;
  }
  reject_scrub_request(services, "bbbbbbbb", ScrubCode::bad_payload);  // a live session is never shadowed
  // The page keeps seeing the live session under this id.
  EXPECT_EQ(state_text(engine).find(R"("code":"bad_payload")"), std::string::npos);

  close_scrub_session(services, "bbbbbbbb");
  // The close raises the generation, which makes plans still held by a running extraction stale.
  EXPECT_EQ(ticket->generation.load(), 1u);
  // The whole work folder goes, the source included, and not just the frames inside it.
  EXPECT_FALSE(std::filesystem::exists(work));
  EXPECT_FALSE(frame_folder_for_token(frames, *token));
  // The older refusal of b is removed with its session; otherwise it would show again now that
  // nothing hides it.
  EXPECT_EQ(state_text(engine), R"({"schema":1,"sessions":{"cccccccc":{"phase":"failed","frameCount":0,)"
                                R"("code":"too_many_sessions"}}})");
  close_scrub_session(services, "cccccccc");
  EXPECT_EQ(state_text(engine), R"({"schema":1,"sessions":{}})");
  // Four refusals, the one against the live session, and two closes: each of the seven calls
  // pushed the state once.
  EXPECT_EQ(pushes, 7);
}

TEST(ScrubRequests, CloseDuringARunNeverWritesIntoAReopenedSession) {
  support::TempDir dir;
  ScrubEngine engine;
  FrameSessionState frames;
  ScrubServices services{engine, frames, {}};
  auto work = dir.path() / "w";
  std::filesystem::create_directories(work);
  add_session(engine, "aaaaaaaa", grid(20), work);
  auto tool = fixture::fake_tool(dir.path(), "ffmpeg",
                                 "for a; do last=$a; done\n"
                                 "i=0; while [ $i -lt 20 ]; do : > \"$(printf \"$last\" $i)\"; i=$((i+1)); done");
  // The session closes and reopens under the same id before the tool runs.
  ScrubExtractionHooks hooks{[&] {
                               close_scrub_session(services, "aaaaaaaa");
                               EXPECT_FALSE(std::filesystem::exists(work));
                               std::filesystem::create_directories(work);
                               // The same id, folder and frame count as before. What differs is
                               // the ticket, so a check by id alone would take the new session for
                               // the old one.
                               add_session(engine, "aaaaaaaa", grid(20), work);
                               return std::optional<std::filesystem::path>(tool);
                             },
                             {},
                             {}};
  extract_scrub_frames(engine, "aaaaaaaa", 0, false, hooks);
  with_session(engine, "aaaaaaaa", [](ScrubSession& s) {
    EXPECT_THAT(s.extracted, IsEmpty());
    EXPECT_EQ(s.phase, ScrubPhase::preparing);
  });
  // Nothing was written either, although the folder exists again and the tool would have
  // succeeded.
  EXPECT_FALSE(std::filesystem::exists(scrub_frame_file(work, 0)));  // the old plan stopped before its run
}

TEST(ScrubFrameRoute, SchemeAndStatePushThroughTheApp) {
  support::TempDir root;
  // Declared before the app, so it is destroyed after it.
  platform::headless::HeadlessPlatform desktop;
  framework::AppBuilder builder;
  builder.identifier("com.example.test")
      .local_scheme("tessaran-app")
      .emplace_state<FrameSessionState>()
      .emplace_state<ScrubEngine>()
      // The handler the program registers for the scheme (its pool, its Origin gate).
      .register_uri_scheme(std::string(kLocalScheme), local_media::local_scheme_handler(),
                           platform::SchemeOptions{.secure = true, .cors_enabled = true});
  auto built = std::move(builder).build(desktop);
  ASSERT_TRUE(built) << built.error().text;
  framework::App app = *built;
  app.start();
  // The frame answers come from pool jobs, which may hold the app a moment longer.
  struct StopRun {
    // Stops the app on every way out of the test, failed checks included.
    framework::App& app;
    ~StopRun() { app.stop(); }
  } stop_run{app};
  desktop.run_until_idle();
  platform::WindowSpec spec;
  spec.webview.label = "main";
  spec.webview.url = "tessaran-app://localhost/index.html";
  // The request below comes from this webview, so it has to exist first.
  ASSERT_TRUE(app.create_window(spec));

  // The temporary folder itself is the frame folder here, so the file lies directly in it.
  auto token = register_frame_folder(app.state<FrameSessionState>(), root.path());
  ASSERT_TRUE(token);
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string("\xFF\xD9", 2);
  fixture::write_file(scrub_frame_file(root.path(), 0), jpeg);
  auto response = desktop.request_scheme("main", frame_url(*token, 0));
  // Keeps the main loop turning while it waits, as the answer is made on another thread.
  ASSERT_TRUE(desktop.wait_until([&] { return response->ready(); }));
  auto answer = response->get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(std::string(answer.body.begin(), answer.body.end()), jpeg);
  // This thread runs the main loop, so another id shows that the file was not read on it.
  EXPECT_NE(response->answered_on(), std::this_thread::get_id());

  // The state goes to every webview but the shell window and Preferences.
  spec.webview.label = "preferences";
  ASSERT_TRUE(app.create_window(spec));
  platform::ChildWebviewSpec tab;
  tab.webview.label = "tab-1";
  tab.webview.url = "https://app.tessaran.test/";
  tab.bounds = {0, 52, 800, 500};
  ASSERT_TRUE(app.add_child_webview("main", tab));
  // From a worker, as the extraction pushes; the main loop keeps running meanwhile.
  std::atomic<bool> pushed{false};
  std::thread pusher([&] {
    push_scrub_state(app);
    pushed = true;
  });
  const bool finished = desktop.wait_until([&] { return pushed.load(); });
  // Joined before the check below: if that returned early with the thread still joinable, the
  // whole program would end.
  pusher.join();
  ASSERT_TRUE(finished);
  // Lets the loop work off what the push has queued before the scripts are looked at.
  desktop.run_until_idle();
  EXPECT_THAT(desktop.evaluated_scripts("tab-1"),
              ::testing::Contains(scrub_state_script(R"({"schema":1,"sessions":{}})")));
  // A search for part of the script is stricter here than a comparison with one exact text: a push
  // with any other state would be found as well.
  EXPECT_THAT(desktop.evaluated_scripts("main"),
              ::testing::Not(::testing::Contains(::testing::HasSubstr("VideoFrames"))));
  EXPECT_THAT(desktop.evaluated_scripts("preferences"),
              ::testing::Not(::testing::Contains(::testing::HasSubstr("VideoFrames"))));
}

}  // namespace
}  // namespace tessaran::video
