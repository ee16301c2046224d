// Export from a creation page: the first export installs the video tool from the world's
// component CDN, with its progress in the shell's dialog; the MP4 export (H.264 from the
// distribution's software encoder when the machine has no hardware one) lands in the
// download folder as a video ffprobe reads, and "Video exported" shows. A cancel in the
// dialog stops the install at once. The tool's download carries the page's user agent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "creation_journey.h"

namespace tessaran::journeys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kComponentPath = "/ait/tessaran-desktop/tools/ffmpeg/";

class Export : public CreationJourney {
 protected:
  // The tool's files the world was asked for, with the user agent of each request.
  std::vector<std::pair<std::string, std::string>> component_requests() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& request : world().product().requests()) {
      if (request.path.starts_with(kComponentPath) && request.path.ends_with(".zst")) {
        out.emplace_back(request.path, request.header("User-Agent").value_or(""));
      }
    }
    return out;
  }

  // Every install progress the creation page was told of, from the start on (an install
  // may be over before the window is read once).
  class ProgressWatch {
   public:
    explicit ProgressWatch(world::World& world)
        : thread_([this, &world] {
            while (!stop_) {
              if (auto page = world.page("creation")) {
                const auto tool = (*page)["shows"].value("tool", nlohmann::json());
                if (tool.is_object() && tool.value("status", "") == "installing" && tool.contains("progress")) {
                  std::lock_guard<std::mutex> lock(mutex_);
                  seen_.insert(tool["progress"].get<double>());
                }
              }
              std::this_thread::sleep_for(10ms);
            }
          }) {}
    ~ProgressWatch() {
      stop_ = true;
      thread_.join();
    }
    std::set<double> seen() {
      std::lock_guard<std::mutex> lock(mutex_);
      return seen_;
    }

   private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::set<double> seen_;
    std::thread thread_;
  };

  fs::path tools_dir() { return desktop().data_home() / TESSARAN_APP_IDENTIFIER / "tools" / "ffmpeg"; }

  // Whether any file named `name` lies below the tools folder.
  bool tool_file_exists(const std::string& name) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tools_dir(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename() == name) return true;
    }
    return false;
  }
};

TEST_F(Export, TheFirstExportInstallsTheToolWithProgressAndTheFileIsAVideoFfprobeReads) {
  if (!start_world()) return;
  // Slow enough to watch the progress move; an install still takes a few seconds.
  world().pace_component(4 * 1024, 100ms);
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));
  auto creation = open_creation(program, "Videos", "Waves");
  ASSERT_TRUE(creation);
  ASSERT_TRUE((*creation)["shows"].value("export_available", false)) << "the page has no export bridge";

  auto export_button = program.wait_for("push button", "Export MP4", 30s);
  ASSERT_TRUE(export_button) << describe(program.elements());
  ProgressWatch progress(world());
  press(*export_button);

  // The shell's dialog shows the install with its progress bar, and the progress moves.
  auto bar = program.wait_for("progress bar", "Installing video tools", 30s);
  ASSERT_TRUE(bar) << "no install dialog with its progress:\n" << describe(program.elements());
  snap("installing");
  EXPECT_TRUE(wait_for_page(
      "creation",
      [](const nlohmann::json& r) { return r["shows"].value("tool", nlohmann::json()).value("status", "") == "ready"; },
      90s))
      << "the tool was never ready";
  EXPECT_GE(progress.seen().size(), 2u) << "the install's progress never moved";
  EXPECT_TRUE(program.gone("dialog", "Installing video tools", 30s)) << "the install dialog stayed";

  // "Ask where to save each file" is on by default: the save dialog opens in the download folder.
  auto save = program.wait_for("push button", "Save", 90s);
  ASSERT_TRUE(save) << "no save dialog for the export:\n" << describe(program.elements());
  snap("save-dialog");
  press(*save);

  std::vector<fs::path> landed;
  ASSERT_TRUE(poll_until([&] { return !(landed = finished_files_in(desktop().downloads_dir())).empty(); }, 90s))
      << "no export landed in " << desktop().downloads_dir();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0].extension(), ".mp4");
  const auto probe = desktop().run({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name",
                                    "-show_entries", "format=duration", "-of", "json", landed[0].string()});
  ASSERT_EQ(probe.status, 0) << "ffprobe cannot read " << landed[0];
  const auto facts = nlohmann::json::parse(probe.out, nullptr, false);
  ASSERT_TRUE(facts.is_object()) << probe.out;
  bool h264 = false;
  for (const auto& stream : facts.value("streams", nlohmann::json::array())) {
    if (stream.value("codec_type", "") == "video" && stream.value("codec_name", "") == "h264") h264 = true;
  }
  EXPECT_TRUE(h264) << "the export has no H.264 video: " << probe.out;
  const auto shown = world().page("creation");
  ASSERT_TRUE(shown && (*shown)["shows"].contains("video_duration")) << "the page never played the creation";
  const double source_duration = (*shown)["shows"]["video_duration"].get<double>();
  const double duration = std::stod(facts["format"].value("duration", "0"));
  EXPECT_NEAR(duration, source_duration, 0.5) << "the export is not as long as the creation";

  EXPECT_TRUE(program.wait_for(
      [](const Element& e) {
        return e.name.find("Video exported") != std::string::npos || e.text.find("Video exported") != std::string::npos;
      },
      30s))
      << "no \"Video exported\" notice:\n"
      << describe(program.elements());
  snap("video-exported");

  // The tool's download presents itself as the page does, marked as the shell's own.
  const auto requests = component_requests();
  ASSERT_FALSE(requests.empty());
  const std::string agent = page_user_agent() + " TessaranDesktopShell";
  for (const auto& [path, sent] : requests) EXPECT_EQ(sent, agent) << path;
}

TEST_F(Export, OneCancelInTheInstallDialogStopsTheInstallAndTheNextExportStillWorks) {
  if (!start_world()) return;
  // An install that would take minutes.
  world().pace_component(1024, 500ms);
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));
  ASSERT_TRUE(open_creation(program, "Videos", "Waves"));
  auto export_button = program.wait_for("push button", "Export MP4", 30s);
  ASSERT_TRUE(export_button);
  press(*export_button);

  auto dialog = program.wait_for("dialog", "Installing video tools", 30s);
  ASSERT_TRUE(dialog) << "no install dialog:\n" << describe(program.elements());
  ASSERT_TRUE(poll_until([&] { return !component_requests().empty(); }, 30s))
      << "the install asked the CDN for nothing";
  auto cancel = program.wait_for("push button", "Cancel", 10s);
  ASSERT_TRUE(cancel) << describe(program.elements());
  snap("before-cancel");
  const std::size_t asked = component_requests().size();
  press(*cancel);

  // One press: the dialog goes, the export ends cancelled, and nothing starts again.
  EXPECT_TRUE(program.gone("dialog", "Installing video tools", 10s)) << "the install dialog stayed after one cancel";
  auto ended = wait_for_page(
      "creation",
      [](const nlohmann::json& r) {
        const auto job = r["shows"].value("export", nlohmann::json());
        return job.is_object() && job.value("phase", "") != "installing" && job.value("phase", "") != "queued";
      },
      10s);
  ASSERT_TRUE(ended) << "the export never ended after the cancel";
  EXPECT_EQ((*ended)["shows"]["export"].value("phase", ""), "canceled");
  const auto tool = (*ended)["shows"].value("tool", nlohmann::json());
  EXPECT_NE(tool.value("status", ""), "installing");
  snap("cancelled");
  EXPECT_EQ(component_requests().size(), asked) << "the install started again after the cancel";
  EXPECT_FALSE(tool_file_exists("ffmpeg")) << "a cancelled install left a tool in " << tools_dir();
  EXPECT_TRUE(finished_files_in(desktop().downloads_dir()).empty());

  // The next export installs afresh and finishes: the cancel left nothing in its way.
  world().pace_component(0, 0ms);
  press(*export_button);
  auto save = program.wait_for("push button", "Save", 90s);
  ASSERT_TRUE(save) << "the export after the cancel never asked where to save:\n" << describe(program.elements());
  press(*save);
  EXPECT_TRUE(poll_until([&] { return !finished_files_in(desktop().downloads_dir()).empty(); }, 90s))
      << "the export after the cancel never landed";
  EXPECT_TRUE(tool_file_exists("ffmpeg"));
}

}  // namespace
}  // namespace tessaran::journeys
