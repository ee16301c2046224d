// Real exports: Debian's ffmpeg on lavfi sources fetched over loopback TLS from the
// stand-in product server, delivered into a temp download folder or uploaded to the
// stand-in's presigned storage.

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/log_capture.h"
#include "export_fixture.h"
#include "video/export_job.h"
#include "video/export_naming.h"
#include "video/media_probe.h"
#include "wait_until.h"

namespace tessaran::video {
namespace {

using tessaran::testing::wait_until;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::make_media;

// Fixture for whole export jobs on one short clip. SetUp readies the base fixture, installs the
// tools and serves the clip; a test then builds a request from `source`, runs it and inspects the
// download folder or what the fixture recorded. The clip is encoded once and shared by the tests
// of a process, so they must leave the file as it is.
class ExportJobTest : public testing::ExportFixture {
 protected:
  void SetUp() override {
    ExportFixture::SetUp();
    // A skip raised in the base SetUp only leaves that function, so it has to be checked here
    // before the tools are used.
    if (IsSkipped()) return;
    install_component();
    // The lambda runs once per process, and the process id in the name keeps test binaries running
    // side by side from writing the same file.
    static const std::filesystem::path shared = [] {
      auto dir = std::filesystem::temp_directory_path() / fmt::format("tessaran-export-src-{}", ::getpid());
      std::filesystem::create_directories(dir);
      return dir;
    }();
    // Two seconds at 25 frames a second make 50 frames of H.264 with an AAC track; the durations
    // and trim ranges expected below rest on these numbers.
    if (!std::filesystem::exists(shared / "clip.mp4")) {
      make_media(
          shared, "clip.mp4",
          {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
           "sine=frequency=440:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
    }
    source = serve("clip.mp4", shared / "clip.mp4");
  }

  // A failed probe is recorded as a test failure and yields empty facts, so the caller goes on
  // without dereferencing an empty optional.
  ProbeFacts probe(const std::filesystem::path& file) {
    auto facts = probe_media(file, testing::debian_component());
    EXPECT_TRUE(facts) << file;
    return facts ? *facts : ProbeFacts{};
  }

  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  // "Summer trip (1).mp4" comes before "Summer trip.mp4" because a space sorts below a dot.
  std::vector<std::string> download_names() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(downloads)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string source;
};

TEST_F(ExportJobTest, ProresToMovWithASecondsTrim) {
  auto r = request("prores-0001", source);
  r.output.container = ExportContainer::mov;
  r.output.video.codec = VideoCodec::prores;
  r.output.video.bit_depth = 10;
  r.output.video.profile = VideoProfile::prores_lt;
  // Start and length in microseconds: the window runs from 0.5 s to 1.5 s of the clip. The 50 ms
  // tolerance below is a little over one 40 ms frame.
  r.trim = TrimWindow{500'000, 1'000'000};
  auto done = run(r);
  ASSERT_EQ(done.phase, ExportPhase::done) << done.code.value_or("");
  EXPECT_EQ(done.file_name, "clip.mov");
  EXPECT_EQ(done.encoder, "prores_ks");
  EXPECT_EQ(done.hardware, false);
  EXPECT_EQ(done.progress, 1.0f);
  auto facts = probe(downloads / "clip.mov");
  EXPECT_EQ(facts.video_codec_name, "prores");
  ASSERT_TRUE(facts.duration_us);
  EXPECT_NEAR(static_cast<double>(*facts.duration_us), 1'000'000.0, 50'000.0);
  EXPECT_FALSE(std::filesystem::exists(home.cache_home() / "export" / "prores-0001"));
  // The page saw the phases in order.
  std::string seen;
  // A phase is added at its first event only, so repeated events do not matter, but a phase out of
  // order changes the string. None of the names contains another, so a plain search can tell
  // whether one was already added.
  for (const auto& [label, payload] : record.events) {
    if (label != "main") continue;
    for (const char* phase : {"queued", "downloading", "preparing", "converting", "done"}) {
      if (payload.find(fmt::format("\"phase\":\"{}\"", phase)) != std::string::npos &&
          seen.find(phase) == std::string::npos) {
        seen += std::string(phase) + " ";
      }
    }
  }
  EXPECT_EQ(seen, "queued downloading preparing converting done ");
}

TEST_F(ExportJobTest, Vp9ToWebmWithAFramesTrim) {
  auto r = request("vp9-00001", source);
  r.output.container = ExportContainer::webm;
  r.output.video.codec = VideoCodec::vp9;
  r.output.video.rate = {Rate::Mode::Bitrate, 500};
  r.output.audio.codec = AudioCodec::none;
  // Both ends count: frames 5 to 29 are 25 frames, one second at 25 a second.
  r.trim = TrimFrames{5, 29};
  auto done = run(r);
  ASSERT_EQ(done.phase, ExportPhase::done) << done.code.value_or("");
  auto facts = probe(downloads / "clip.webm");
  EXPECT_EQ(facts.video_codec_name, "vp9");
  ASSERT_TRUE(facts.duration_us);
  EXPECT_NEAR(static_cast<double>(*facts.duration_us), 1'000'000.0, 80'000.0);

  // The request is handed over as a built struct, so the job itself has to find the bad ranges:
  // frames that run backwards, then a start at 20 s in a two-second clip.
  r.id = "vp9-00002";
  r.trim = TrimFrames{10, 5};
  EXPECT_EQ(run(r).code, "trim_out_of_range");
  r.id = "vp9-00003";
  r.trim = TrimWindow{20'000'000, 1'000'000};
  EXPECT_EQ(run(r).code, "trim_out_of_range");
}

TEST_F(ExportJobTest, CopyTwiceKeepsTheFirstAndAnnouncesBoth) {
  auto r = request("copy-0001", source);
  r.label = "Summer trip";
  r.output.video.codec = VideoCodec::copy;
  r.output.video.bit_depth = 0;
  r.output.audio.codec = AudioCodec::copy;
  EXPECT_EQ(run(r).file_name, "Summer trip.mp4");
  r.id = "copy-0002";
  auto second = run(r);
  ASSERT_EQ(second.phase, ExportPhase::done) << second.code.value_or("");
  EXPECT_EQ(second.file_name, "Summer trip (1).mp4");
  EXPECT_THAT(download_names(), ElementsAre("Summer trip (1).mp4", "Summer trip.mp4"));
  ASSERT_EQ(record.finished.size(), 2u);
  // Comparing the dumped text of ordered_json also pins the order of the keys and rules out extra
  // ones.
  EXPECT_EQ(record.finished[1].dump(), nlohmann::ordered_json({{"url", source},
                                                               {"path", (downloads / "Summer trip (1).mp4").string()},
                                                               {"fileName", "Summer trip (1).mp4"},
                                                               {"success", true},
                                                               {"origin", "video-export"}})
                                           .dump());
  EXPECT_THAT(record.recent, ElementsAre(downloads / "Summer trip.mp4", downloads / "Summer trip (1).mp4"));
  ASSERT_EQ(record.notices.size(), 2u);
  EXPECT_EQ(record.notices[0].first, "Summer trip.mp4");
  EXPECT_EQ(probe(downloads / "Summer trip (1).mp4").video_codec_name, "h264");
  EXPECT_TRUE(std::filesystem::is_empty(home.cache_home() / "export"));
}

TEST_F(ExportJobTest, AcrossVolumesTheOutputIsCopiedAndAFullDiskFailsCleanly) {
  auto r = request("copy-0003", source);
  r.output.video.codec = VideoCodec::copy;
  r.output.video.bit_depth = 0;
  // EXDEV is what a rename between two file systems returns, so this fault forces the copying path
  // even on a single disk.
  files.add({.op = fs::Op::RenameNoReplace, .error = EXDEV, .path = home.cache_home()});
  auto done = run(r);
  ASSERT_EQ(done.phase, ExportPhase::done) << done.code.value_or("");
  EXPECT_THAT(download_names(), ElementsAre("clip.mp4"));
  EXPECT_EQ(probe(downloads / "clip.mp4").video_codec_name, "h264");

  // Out of room half-way through the copy: "no_space", no partial file left behind.
  r.id = "copy-0004";
  // The write fault matters only when bytes are copied into the download folder, as a rename
  // writes none. The clip delivered by the first job must survive, so one name is still expected.
  files.add({.op = fs::Op::Write, .error = ENOSPC, .path = downloads});
  done = run(r);
  EXPECT_EQ(done.code, "no_space");
  EXPECT_EQ(done.retryable, true);
  EXPECT_THAT(download_names(), ElementsAre("clip.mp4"));

  // Too little room announced on the download volume: checked before copying.
  free_space = 1000;
  r.id = "copy-0005";
  EXPECT_EQ(run(r).code, "no_space");
}

TEST_F(ExportJobTest, A1080pProresEstimateNeedsItsRoom) {
  ExportRequest r = request("est-00001", source);
  r.output.video.codec = VideoCodec::prores;
  r.output.video.profile = VideoProfile::prores_422_hq;
  ProbeFacts facts;
  facts.width = 1920;
  facts.height = 1080;
  facts.frame_rate = 30.0f;
  // 1920 × 1080 × 30 is 62,208,000 pixels a second; over 10 s, 272,160,000 bytes come to 3.5 bits
  // a pixel.
  EXPECT_EQ(export_size_estimate(r, facts, 10'000'000, 7), 272'160'000u);
  r.output.video.codec = VideoCodec::h264;
  r.output.video.rate = {Rate::Mode::Quality, 80};
  // A quality setting gives no rate to compute from, so the last argument comes back unchanged.
  EXPECT_EQ(export_size_estimate(r, facts, 10'000'000, 7), 7u);
  r.output.video.rate = {Rate::Mode::Bitrate, 8000};
  // 8,000 kbit/s for 10 s is 80,000,000 bits, or 10,000,000 bytes.
  EXPECT_EQ(export_size_estimate(r, facts, 10'000'000, 7), 10'000'000u);
}

// No hardware encoder works here: each one the tool lists fails once, then the
// distribution's encoder exports the H.264 file.
TEST_F(ExportJobTest, H264FallsBackToTheSoftwareEncoderWithoutAHardwareOne) {
  log::LogCapture capture;
  auto text = [&] {
    std::string all;
    for (const auto& line : capture.messages()) all += line + "\n";
    return all;
  };
  auto r = request("h264-0001", source);
  auto done = run(r);
  EXPECT_EQ(done.phase, ExportPhase::done) << text();
  EXPECT_THAT(text(), ::testing::Not(HasSubstr("no encoder left to try")));
}

TEST_F(ExportJobTest, AFailedHardwareEncoderIsLeftOutOfLaterJobs) {
  // A stand-in tool: nvenc fails, any other encoder "converts" by copying the input.
  auto tools = home.root() / "tools";
  std::filesystem::create_directories(tools);
  auto calls = tools / "calls.txt";
  auto fake = tools / "ffmpeg";
  // The script appends its arguments to calls.txt as one line per run, fails when they name nvenc,
  // and otherwise takes the argument after -i as input and the last one as output. The real ffmpeg
  // then copies the streams, so the job gets a valid file without the hardware.
  testing::write_file(fake,
                      fmt::format("#!/bin/sh\necho \"$*\" >> '{}'\n"
                                  "case \"$*\" in *h264_nvenc*) exit 1;; esac\n"
                                  "input=; prev=; for a; do [ \"$prev\" = -i ] && input=$a; prev=$a; done\n"
                                  "for last; do :; done\n"
                                  "exec /usr/bin/ffmpeg -hide_banner -loglevel error -y -i \"$input\" -c copy -f mp4 "
                                  "\"$last\"\n",
                                  calls.string()),
                      true);
  auto component = testing::debian_component();
  component.ffmpeg = fake;
  // nvenc stands first, so the first job has to fail on it before it reaches qsv.
  component.encoders = {"h264_nvenc", "h264_qsv"};
  install_component(component);
  auto first = run(request("fake-0001", source));
  ASSERT_EQ(first.phase, ExportPhase::done) << first.code.value_or("");
  EXPECT_EQ(first.encoder, "h264_qsv");
  EXPECT_EQ(first.hardware, true);
  EXPECT_THAT(*engine.failed_encoders.lock().value(), ElementsAre("h264_nvenc"));
  auto second = run(request("fake-0002", source));
  ASSERT_EQ(second.phase, ExportPhase::done) << second.code.value_or("");
  auto lines = testing::read_file(calls);
  // A fourth line would mean that the second job tried nvenc again.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);  // nvenc, qsv, then qsv alone
}

// The cases separate how a job ends: a source that cannot be fetched gives "network", one that
// arrives but is no video gives "decode_failed", and a dismissed dialog ends as canceled without a
// code. The request counts show what was really fetched.
TEST_F(ExportJobTest, SourceFaultsAndCancel) {
  product.add_avatar("empty.mp4", "video/mp4", "");
  EXPECT_EQ(run(request("net-00001", "https://api.tessaran.test/avatars/missing.mp4")).code, "network");
  EXPECT_EQ(run(request("net-00002", "https://api.tessaran.test/avatars/empty.mp4")).code, "network");
  // A plain-http redirect hop is refused.
  product.add_avatar_redirect("hop.mp4", "http://api.tessaran.test/avatars/clip.mp4");
  EXPECT_EQ(run(request("net-00003", "https://api.tessaran.test/avatars/hop.mp4")).code, "network");
  // So is a hop to a host or port the settings do not name, loopback included.
  int far = 0;
  for (const auto& [name, location] : std::vector<std::pair<std::string, std::string>>{
           {"far.mp4", fmt::format("https://127.0.0.1:{}/avatars/elsewhere.mp4", product.port())},
           {"port.mp4", fmt::format("https://api.tessaran.test:{}/avatars/elsewhere.mp4", product.port())},
           {"other.mp4", "https://cdn.tessaran.test/avatars/elsewhere.mp4"},
       }) {
    product.add_avatar_redirect(name, location);
    EXPECT_EQ(run(request(fmt::format("far-{:05}", ++far), "https://api.tessaran.test/avatars/" + name)).code,
              "network")
        << location;
  }
  // The code alone would not tell a refused hop from a followed one that failed; the zero count
  // shows that no request was sent.
  EXPECT_EQ(requests_for("/avatars/elsewhere.mp4"), 0u);
  // A source that is not a video.
  product.add_avatar("text.mp4", "video/mp4", std::string(4000, 'x'));
  EXPECT_EQ(run(request("bad-00001", "https://api.tessaran.test/avatars/text.mp4")).code, "decode_failed");
  // The dialog first when the user picks every destination; dismissing it cancels.
  ask_each_time = true;
  auto dismissed = run(request("ask-00001", source));
  EXPECT_EQ(dismissed.phase, ExportPhase::canceled);
  EXPECT_FALSE(dismissed.code);
  EXPECT_THAT(record.save_dialogs, ElementsAre("clip.mp4"));
  EXPECT_EQ(requests_for("/avatars/clip.mp4"), 0u);

  // A hop on the source's own host is followed (no tools here: the job ends after the download).
  ask_each_time = false;
  product.add_avatar_redirect("near.mp4", source);
  EXPECT_NE(run(request("near-0001", "https://api.tessaran.test/avatars/near.mp4")).code, "network");
  EXPECT_EQ(requests_for("/avatars/clip.mp4"), 1u);
}

TEST_F(ExportJobTest, ACancelStopsAStalledDownload) {
  // A slowed reply keeps the job in its downloading phase long enough for the cancel to reach it
  // there.
  product.script_next(
      tessaran::testing::Reply::text(200, std::string(100'000, 'x')).slowly(1000, std::chrono::seconds(5)));
  enqueue_export_job(engine, request("stall-001", source));
  (void)wait_until([&] { return job("stall-001").phase == ExportPhase::downloading; }, std::chrono::seconds(5));
  cancel_export_job(engine, "stall-001");
  wait_idle();
  EXPECT_EQ(job("stall-001").phase, ExportPhase::canceled);
  product.release_media();
}

// The engine's end with a job in a probe that does not answer (a run may take its whole 60 s
// limit): the probe is ended and the job waited for, so the job never reaches a freed engine.
TEST_F(ExportJobTest, TheEnginesEndCutsAProbeShortAndWaitsForTheJob) {
  const auto probe = fixtures / "ffprobe";
  {
    // The braces close the stream before the script runs, since Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream script(probe);
    // exec puts sleep in the shell's own process, so ending the probe ends the sleep too and
    // leaves no child behind.
    script << "#!/bin/sh\nexec sleep 300\n";
  }
  std::filesystem::permissions(probe, std::filesystem::perms::owner_all);
  auto component = testing::debian_component();
  component.ffprobe = probe;
  // A second engine, so the test can destroy it while the fixture's own stays alive. It takes over
  // the fixture's services and gets the component with the stalling probe.
  auto ending = std::make_unique<ExportEngine>();
  **ending->services.lock() = **engine.services.lock();
  **ending->component.lock() = component;
  enqueue_export_job(*ending, request("probe-001", source));
  // Ending the engine earlier would catch the job before its probe, hence the wait for the
  // preparing phase. The lock is released after each look so that the job can go on.
  ASSERT_TRUE(wait_until(
      [&] {
        auto jobs = ending->jobs.lock();
        return !(*jobs)->empty() && (*jobs)->front().job.phase == ExportPhase::preparing;
      },
      std::chrono::seconds(30)));
  ending.reset();
  EXPECT_EQ(running.load(), 0) << "a job outlived its engine";

  // A step that takes no cancel and outlasts the end's first wait (a save dialog the person
  // leaves open): the end waits on.
  auto services = std::make_shared<ExportServices>(*(**engine.services.lock()));
  std::atomic<bool> asking{false};
  services->ask_each_time = [] { return true; };
  services->ask_save_path = [&asking](const std::string&) -> std::optional<std::filesystem::path> {
    // Set before the sleep, so the test ends the engine only once the callback is under way.
    asking.store(true);
    // One second past the limit, so the engine's first wait runs out while the callback is still
    // asleep.
    std::this_thread::sleep_for(kEngineWorkersEndLimit + std::chrono::seconds(1));
    return std::nullopt;
  };
  ending = std::make_unique<ExportEngine>();
  **ending->services.lock() = services;
  **ending->component.lock() = component;
  enqueue_export_job(*ending, request("dialog-01", source));
  ASSERT_TRUE(wait_until([&] { return asking.load(); }, std::chrono::seconds(30)));
  tessaran::log::LogCapture capture;
  ending.reset();
  EXPECT_EQ(running.load(), 0) << "a job outlived its engine";
  // The message shows that the first wait did run out; the zero count alone would also pass for a
  // job that ended early.
  EXPECT_THAT(capture.messages(), ::testing::Contains(HasSubstr("still running as the engine ends")));
}

// Calls the upload step directly on a file of a chosen size, so the size limit and the API's
// answers are tested without a download or a conversion.
class ExportUploadTest : public ExportJobTest {
 protected:
  ExportJobResult upload(std::uint64_t size) {
    auto work = home.root() / "work";
    std::filesystem::create_directories(work);
    auto output = work / "output.mp4";
    {
      // Truncation matters because the calls share one path: after the 209,715,201-byte case, the
      // 1,000-byte one would otherwise keep the old length.
      std::ofstream out(output, std::ios::binary | std::ios::trunc);
      // One byte written at size - 1 sets the length, and the gap before it reads as zeros. The
      // size must be at least 1, or the seek would go below zero.
      out.seekp(static_cast<std::streamoff>(size) - 1);
      out.put('\0');
    }
    auto r = request("upload-01", source);
    r.delivery = Delivery::upload;
    return deliver_export_upload(engine, r, std::make_shared<ToolProcessSlot>(), output, testing::debian_component());
  }
};

TEST_F(ExportUploadTest, TheLimitAndTheApiAnswers) {
  // 200 × 1024 × 1024 bytes is still accepted; the next case has one byte more and is too large.
  auto exact = upload(209'715'200);
  ASSERT_TRUE(exact) << job_error_code(exact.error());
  auto& result = std::get<UploadResult>(*exact);
  EXPECT_EQ(result.bytes, 209'715'200u);
  EXPECT_EQ(result.mime_type, "video/mp4");
  EXPECT_EQ(result.file_name, "tessaran-trim.mp4");
  // The output is all zeros and no video, so there is no duration to report.
  EXPECT_FALSE(result.duration_ms);
  EXPECT_EQ(product.uploaded_bytes(result.temporal_path).value_or("").size(), 209'715'200u);

  auto over = upload(209'715'201);
  ASSERT_FALSE(over);
  EXPECT_EQ(job_error_code(over.error()), "too_large");

  product.script("POST", "/temporal-upload-url", tessaran::testing::Reply::json(401, R"({"message":"no"})"));
  auto expired = upload(1000);
  ASSERT_FALSE(expired);
  EXPECT_EQ(job_error_code(expired.error()), "session_expired");

  product.script("POST", "/temporal-upload-url",
                 tessaran::testing::Reply::json(
                     200, R"({"upload_url":"https://api.tessaran.test/app/api/put-target","path":"tmp/x.mp4"})"));
  product.script("PUT", "/put-target", tessaran::testing::Reply::text(500, "storage down"));
  auto put_failed = upload(1000);
  ASSERT_FALSE(put_failed);
  EXPECT_EQ(job_error_code(put_failed.error()), "upload_failed");
}

TEST_F(ExportJobTest, AWholeUploadJob) {
  auto r = request("upload-02", source);
  r.label = "Beach day";
  r.delivery = Delivery::upload;
  r.output.video.codec = VideoCodec::copy;
  r.output.video.bit_depth = 0;
  auto done = run(r);
  ASSERT_EQ(done.phase, ExportPhase::done) << done.code.value_or("");
  ASSERT_TRUE(done.upload);
  EXPECT_EQ(done.upload->file_name, "Beach day.mp4");
  ASSERT_TRUE(done.upload->duration_ms);
  EXPECT_NEAR(static_cast<double>(*done.upload->duration_ms), 2000.0, 100.0);
  EXPECT_TRUE(product.uploaded_bytes(done.upload->temporal_path));
  // Unlike a download job, an upload announces no finished download.
  EXPECT_TRUE(record.finished.empty());
}

}  // namespace
}  // namespace tessaran::video
