// The export state and queue: the JSON pages see byte for byte, the queue's limits,
// eviction, cancel and retry, and where pushes go.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "export_fixture.h"
#include "video/export_app.h"

namespace tessaran::video {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A published row for this platform, so the state reads "absent" before an install.
class ExportStateTest : public ::testing::Test {
 protected:
  // The fixture plays the host program: it supplies a component source and an ExportServices whose
  // callbacks record what the engine sends out. Tests then read scripts, events and held instead
  // of real pages or running jobs. The callbacks capture this, so they must not be called after
  // the fixture is gone.
  ExportStateTest() {
    ToolComponentFile file{"f.zst", std::string(64, 'a'), std::string(64, 'b'), 10};
    set_component_source_for_test({.base_url = "https://cdn.tessaran.test/x",
                                   .row = ToolComponentRow{"linux-x64", file, file},
                                   .system = std::nullopt});
    auto services = std::make_shared<ExportServices>();
    // The four labels cover both delivery routes: main and preferences get events, while tab-1 and
    // about get scripts.
    services->pages.labels = [] { return std::vector<std::string>{"main", "tab-1", "preferences", "about"}; };
    services->pages.eval = [this](const std::string& label, const std::string& script) -> Result<void> {
      scripts.push_back(label + "|" + script);
      return {};
    };
    services->pages.emit = [this](const std::string& label, const std::string& event,
                                  const nlohmann::ordered_json& payload) -> Result<void> {
      events.push_back(label + "|" + event + "|" + payload.dump());
      return {};
    };
    // Jobs stay queued: their tasks are kept, never run.
    services->spawn = [this](std::function<void()> task) { held.push_back(std::move(task)); };
    **engine.services.lock() = services;
  }
  // The component source is set through a free function and outlives the fixture, so it is cleared
  // here to keep one test's row from reaching the next.
  ~ExportStateTest() override { clear_component_source_for_test(); }

  ExportRequest request(const std::string& id, VideoCodec codec = VideoCodec::h264) {
    ExportRequest r;
    r.id = id;
    r.url = *Url::parse("https://media.tessaran.test/clip.mp4");
    r.output.video.codec = codec;
    return r;
  }
  // Builds the state afresh from the engine on each call, so a test can change an engine field
  // directly and see the effect without a push.
  std::string state() {
    std::string json;
    media_export_state_json(build_media_export_state(engine), json);
    return json;
  }
  // Stands in for the held task, which would otherwise move the job along. An unknown id changes
  // nothing.
  void finish(const std::string& id, ExportPhase phase) {
    for (auto& entry : **engine.jobs.lock()) {
      if (entry.job.id == id) entry.job.phase = phase;
    }
  }
  // Gives "id:phase" in queue order, so one comparison checks order, eviction and phase together.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& entry : **engine.jobs.lock())
      out.push_back(entry.job.id + ":" + std::string(export_phase_name(entry.job.phase)));
    return out;
  }

  ExportEngine engine;
  std::vector<std::string> scripts;
  std::vector<std::string> events;
  // One entry per started job, so its size tells whether a request was really started or just
  // recorded.
  std::vector<std::function<void()>> held;
};

TEST_F(ExportStateTest, TheExamplesByteForByte) {
  EXPECT_EQ(
      state(),
      R"({"schema":3,"component":{"status":"absent","available":true,"version":"8.0-tessaran.2"},"codecs":[],"jobs":[]})");
  // Pins the script's length, so even a small edit to the text sent to pages shows up here.
  EXPECT_EQ(kExportStateScript.size(), 162u);

  // Five requests against a limit of four active jobs: the first four are queued and started, and
  // the fifth is still listed, but as failed with queue_full.
  for (int i = 1; i <= 5; ++i) enqueue_export_job(engine, request(fmt::format("clip-000{}", i)));
  auto jobs = build_media_export_state(engine).jobs;
  ASSERT_EQ(jobs.size(), 5u);
  EXPECT_EQ(
      export_job_json(jobs[0]),
      R"({"id":"clip-0001","phase":"queued","container":"mp4","codec":"h264","delivery":"download","trimmed":false})");
  // A failed job drops the container, codec and delivery fields and carries its code and whether a
  // retry makes sense.
  EXPECT_EQ(export_job_json(jobs[4]), R"({"id":"clip-0005","phase":"failed","code":"queue_full","retryable":true})");
  EXPECT_EQ(held.size(), 4u);

  // These jobs are built by hand without output details, and the JSON leaves the missing fields
  // out instead of writing null.
  ExportJob done;
  done.id = "x";
  done.phase = ExportPhase::done;
  done.progress = 1.0f;
  EXPECT_EQ(export_job_json(done), R"({"id":"x","phase":"done","progress":1.0})");
  ExportJob third;
  third.id = "y";
  third.phase = ExportPhase::converting;
  // 0.33f is not exactly 0.33, and widening it to double would print a long tail of digits. The
  // text must stay 0.33.
  third.progress = 0.33f;
  EXPECT_EQ(export_job_json(third), R"({"id":"y","phase":"converting","progress":0.33})");
  ExportJob uploaded;
  uploaded.id = "z";
  uploaded.phase = ExportPhase::done;
  uploaded.upload = UploadResult{"tmp/a.mp4", "video/mp4", "Beach day.mp4", 12, 3400};
  EXPECT_EQ(
      export_job_json(uploaded),
      R"({"id":"z","phase":"done","upload":{"temporalPath":"tmp/a.mp4","mimeType":"video/mp4","fileName":"Beach day.mp4","bytes":12,"durationMs":3400}})");
}

TEST_F(ExportStateTest, ComponentStatusFollowsTheInstall) {
  **engine.install_progress.lock() = 0.5f;
  EXPECT_THAT(state(),
              HasSubstr(R"("status":"installing","available":true,"version":"8.0-tessaran.2","progress":0.5})"));
  **engine.install_progress.lock() = std::nullopt;
  **engine.install_error.lock() = ComponentError::network;
  // The error shows once progress is cleared, and the code takes the place of the progress field.
  EXPECT_THAT(state(), HasSubstr(R"("status":"failed","available":true,"version":"8.0-tessaran.2","code":"network"})"));
  **engine.install_error.lock() = std::nullopt;
  **engine.component.lock() = InstalledToolComponent{
      "8.0-tessaran.2", "/f", "/p", {"h264_mf", "prores_ks", "libvpx-vp9", "gif", "h264_vaapi"}, {}};
  EXPECT_THAT(state(), HasSubstr(R"("status":"ready")"));
  EXPECT_THAT(state(), HasSubstr(R"("codecs":["copy","h264","prores","vp9","gif"])"));
  // Debian's ffmpeg: software encoders only.
  **engine.component.lock() =
      InstalledToolComponent{"8.0-tessaran.2", "/f", "/p", {"libvpx-vp9", "libx264", "libx265"}, {}};
  EXPECT_THAT(state(), HasSubstr(R"("codecs":["copy","h264","hevc","vp9"])"));
  **engine.component.lock() = InstalledToolComponent{"8.0-tessaran.2", "/f", "/p", {"H264_VAAPI"}, {}};
  // Encoder names are matched by case, so H264_VAAPI adds nothing and just copy remains, which
  // needs no encoder.
  EXPECT_THAT(state(), HasSubstr(R"("codecs":["copy"])"));
  set_component_source_for_test(
      {.base_url = "https://cdn.tessaran.test/x", .row = std::nullopt, .system = std::nullopt});
  // Without a row the status is unavailable even though the engine still holds a component. The
  // codec list still comes from that held component.
  EXPECT_THAT(state(), HasSubstr(R"({"status":"unavailable","available":false)"));
  EXPECT_THAT(state(), HasSubstr(R"("codecs":["copy"])"));
}

// A build that publishes no component: the system's tools are the video tool while
// they are there, and the state says which version it holds.
TEST_F(ExportStateTest, AnUnpublishedBuildUsesTheSystemsToolsWhileTheyAreThere) {
  ToolComponentFile unpublished{"f.zst", std::string(64, '0'), std::string(64, '0'), 0};
  const ToolComponentRow row{"linux-x64", unpublished, unpublished};
  const SystemTools here{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
  set_component_source_for_test({.base_url = "https://cdn.tessaran.test/x", .row = row, .system = here});
  // The test needs the distribution's real tools at these paths, so it is skipped where they are
  // missing.
  if (!system_tools_present(here)) GTEST_SKIP() << "the distribution's ffmpeg is not installed";
  EXPECT_THAT(state(), HasSubstr(R"({"status":"absent","available":true,"version":"system"})"));
  // An empty context is enough because the system's tools are used where they lie: the returned
  // ffmpeg path is the one given in the source.
  auto installed = install_ffmpeg_component(engine, InstallContext{}, std::nullopt);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->ffmpeg, here.ffmpeg);
  EXPECT_THAT(state(), HasSubstr(R"({"status":"ready","available":true,"version":"system"})"));
  // Removal is refused before the folder matters, and the component stays held, since these files
  // belong to the system and not to the export tools folder.
  auto refused = remove_export_tools(engine, std::filesystem::path("/nonexistent-tools"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "system_tools");
  EXPECT_TRUE(**engine.component.lock());

  // Tools that are gone: unavailable again, as for any build that publishes nothing.
  ExportEngine other;
  set_component_source_for_test({.base_url = "https://cdn.tessaran.test/x",
                                 .row = row,
                                 .system = SystemTools{"/nonexistent/ffmpeg", "/nonexistent/ffprobe"}});
  // A second engine is needed because the first still holds the system component from the install
  // above.
  EXPECT_EQ(install_ffmpeg_component(other, InstallContext{}, std::nullopt).error(),
            ComponentError::component_not_published);
  std::string json;
  media_export_state_json(build_media_export_state(other), json);
  EXPECT_THAT(json, HasSubstr(R"({"status":"unavailable","available":false)"));
}

TEST_F(ExportStateTest, PushesGoAsEventsToMainAndPreferencesAndAsScriptsElsewhereOnce) {
  push_export_state(engine);
  // Nothing changed since the first push, so the text is the same and the second push sends
  // nothing. That is why two events and two scripts are expected, not four.
  push_export_state(engine);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].substr(0, events[0].find('|')), "main");
  EXPECT_EQ(events[1].substr(0, events[1].find('|')), "preferences");
  EXPECT_THAT(events[0], HasSubstr("|tessaran://media-export-state|{\"schema\":3"));
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0].substr(0, 6), "tab-1|");
  EXPECT_EQ(scripts[1].substr(0, 6), "about|");
  EXPECT_THAT(scripts[0], HasSubstr("const state = {\"schema\":3,"));
  // The page-load script leaves the last pushed text alone.
  (void)export_state_page_script(engine);
  // If building the page script had replaced the remembered text, this push could send again and
  // the count would rise above two.
  push_export_state(engine);
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(ExportStateTest, QueueLimitsEvictionRetryAndCancel) {
  for (int i = 1; i <= 5; ++i) enqueue_export_job(engine, request(fmt::format("clip-000{}", i)));
  // The same id as an active job changes nothing.
  enqueue_export_job(engine, request("clip-0001", VideoCodec::vp9));
  EXPECT_EQ(held.size(), 4u);
  // A refused job is retried once fewer than four are active.
  retry_export_job(engine, "clip-0005");
  // Four jobs are still active, so the retry leaves the refused job failed and starts no task.
  EXPECT_THAT(ids().back(), "clip-0005:failed");
  // Finishing one job leaves three active, which makes room. The retry then reuses the existing
  // entry at the back and starts a fifth task.
  finish("clip-0001", ExportPhase::done);
  retry_export_job(engine, "clip-0005");
  EXPECT_THAT(ids().back(), "clip-0005:queued");
  EXPECT_EQ(held.size(), 5u);
  // A failure for an active id is dropped; a refused page request holds no request.
  record_failed_export_job(engine, "clip-0002", "bad_payload", false, std::nullopt);
  EXPECT_EQ(ids()[1], "clip-0002:queued");
  // Eight entries: the oldest terminal goes first.
  for (const char* id : {"clip-0002", "clip-0003", "clip-0004", "clip-0005"}) finish(id, ExportPhase::failed);
  // The queue holds five finished entries here, clip-0001 to clip-0005, and these three bring it
  // to eight without evicting. The ninth, new-00009, then pushes out clip-0001, the oldest
  // finished one.
  for (const char* id : {"old-00006", "old-00007", "old-00008"})
    record_failed_export_job(engine, id, "bad_id", false, std::nullopt);
  enqueue_export_job(engine, request("new-00009"));
  EXPECT_THAT(ids(), ElementsAre("clip-0002:failed", "clip-0003:failed", "clip-0004:failed", "clip-0005:failed",
                                 "old-00006:failed", "old-00007:failed", "old-00008:failed", "new-00009:queued"));
  retry_export_job(engine, "old-00006");  // no request: nothing
  EXPECT_EQ(ids()[4], "old-00006:failed");

  // Cancel sets the job's flag, and stops the install only while the job installs.
  std::shared_ptr<ToolProcessSlot> slot;
  for (auto& entry : **engine.jobs.lock()) {
    if (entry.job.id == "new-00009") {
      // The slot is shared with the entry, so the flag that cancel sets can be read here
      // afterwards.
      slot = entry.slot;
      entry.job.phase = ExportPhase::installing;
    }
  }
  cancel_export_job(engine, "new-00009");
  EXPECT_TRUE(slot->canceled.load());
  EXPECT_TRUE(engine.cancel_install.load());
  // Cancel raises flags and leaves the phase alone. Moving the job out of installing is left to
  // the task, which is held here.
  EXPECT_EQ(ids().back(), "new-00009:installing");
}

}  // namespace
}  // namespace tessaran::video
