// The video tool and system information commands through the real bridge and
// command table, and setup's removal of the tools' work folder.

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/managed_states.h"
#include "program_fixture.h"
#include "video/commands.h"
#include "video/component.h"
#include "video/export_services.h"
#include "wait_until.h"

namespace tessaran::app {
namespace {

using tessaran::testing::wait_until;
using namespace std::chrono_literals;
using testing_support::HeadlessPlatform;
using testing_support::Program;
using json = nlohmann::json;

// One run of the program covers several commands in turn, and each leaves state that the next ones
// meet: the cancel flag is raised before the install, and the install has to settle before a
// removal can be tried.
TEST(VideoCommands, MemoryInstallLocationAndTheInstallCommands) {
  Program program;
  const auto work = program.home.data_home() / "com.drovane.tessaran.desktop" / "tools" / "ffmpeg" / "work";
  // A leftover job folder has to be there before run_app starts the program, because the wait at
  // the end of this test expects it to be gone.
  std::filesystem::create_directories(work / "job-1234");
  run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
    // 17179869184 is 16 GiB (16 × 2^30 bytes). Zero available bytes is a valid reading, so the
    // command reports it and does not treat it as a failure.
    desktop.set_memory({17179869184ull, 0});
    auto memory = desktop.call("main", "get_system_memory_status", json::object());
    EXPECT_TRUE(memory.ok);
    EXPECT_EQ(memory.json_text, R"({"totalBytes":17179869184,"availableBytes":0})");
    // A failed reading reaches the page as a fixed code. The platform's own text, "no /proc", is
    // not passed on. The expected string holds quotes because the answer is compared as JSON text.
    desktop.fail_operation(platform::headless::Op::SystemMemory, "no /proc", 1);
    auto refused = desktop.call("main", "get_system_memory_status", json::object());
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json_text, R"("system-memory-unavailable")");

    auto location = desktop.call("main", "get_updater_install_location", json::object());
    EXPECT_TRUE(location.ok);
    EXPECT_EQ(location.json_text, R"("other")");

    auto& engine = app.state<ExportEngine>();
    // Cancelling with no install running still answers null and leaves the flag raised. The
    // install below has to get through all the same, so a flag left from before must not stop a
    // new install.
    auto cancel = desktop.call("main", "cancel_media_export_install", json::object());
    EXPECT_EQ(cancel.json_text, "null");
    EXPECT_TRUE(engine.cancel_install.load());

    // This build's manifest publishes nothing: the distribution's ffmpeg and ffprobe are
    // the video tool, probed like an installed component, and they cannot be removed.
    auto install = desktop.call("main", "install_media_export_tools", json::object());
    // This answer says nothing about the outcome. That shows up in engine.component or
    // engine.install_error, possibly after the command has returned, so both branches below poll
    // for it.
    EXPECT_TRUE(install.ok);
    EXPECT_EQ(install.json_text, "null");
    // The expected outcome depends on the machine that runs the test. Both binaries are needed:
    // with only one of them present the else branch applies.
    if (std::filesystem::exists("/usr/bin/ffmpeg") && std::filesystem::exists("/usr/bin/ffprobe")) {
      // The guard from lock() is a temporary that ends with the expression, so each poll releases
      // the lock again. Keeping it across the wait would shut out the thread that stores the
      // component.
      EXPECT_TRUE(desktop.wait_until([&] { return (**engine.component.lock()).has_value(); }));
      // The component is copied out under the lock, so the checks below read a stable value
      // without holding it.
      auto held = **engine.component.lock();
      ASSERT_TRUE(held);
      EXPECT_EQ(held->version, "system");
      EXPECT_EQ(held->ffmpeg, "/usr/bin/ffmpeg");
      EXPECT_EQ(held->ffprobe, "/usr/bin/ffprobe");
      EXPECT_TRUE(video::capability_contains(held->encoders, "gif"));
      auto state = desktop.call("main", "get_media_export_state", json::object());
      EXPECT_THAT(state.json_text, ::testing::HasSubstr(R"("component":{"status":"ready","available":true)"));
      auto removal = desktop.call("main", "remove_media_export_tools", json::object());
      EXPECT_FALSE(removal.ok);
      // A code, which Preferences shows in the person's language.
      EXPECT_EQ(removal.json_text, R"("system_tools")");
      // The refusal must leave the files alone: these binaries belong to the machine running the
      // test, not to the program's data folder.
      EXPECT_TRUE(std::filesystem::exists("/usr/bin/ffmpeg"));
    } else {
      // Without the system tools the same command is still accepted, and the failure is recorded
      // in the engine as the reason no component arrived.
      EXPECT_TRUE(desktop.wait_until(
          [&] { return **engine.install_error.lock() == video::ComponentError::component_not_published; }));
    }

    // The removal may still be going on when the checks get here, so it is polled, and the exit is
    // asked for only afterwards.
    EXPECT_TRUE(desktop.wait_until([&] { return !std::filesystem::exists(work); }));
    app.exit(0);
  }));
}

// Paths of Windows, macOS and Linux are classified in one run, so the kind follows from the text
// of the path and not from the system the test runs on.
TEST(VideoCommands, InstallLocationKinds) {
  struct Case {
    // An absent path gives "unknown", which is kept apart from "other", the answer for a path that
    // lies in none of the known folders.
    std::optional<std::string> path;
    std::string_view kind;
  };
  // Folder names count as whole segments, in order: /VolumesX, /optional and .localx miss by a few
  // letters, and D:\Local\AppData has its two names the wrong way round. Case is ignored for
  // Windows names (PROGRAM FILES matches) but not for macOS ones (desktop does not). A path with
  // ".." is not taken at its face value: /home/ada/.local/../bin really is /home/ada/bin, so it is
  // "other".
  for (const auto& c : std::vector<Case>{
           {R"(C:\Program Files\App\app.exe)", "program-files"},
           {R"(c:\PROGRAM FILES (X86)\App\app.exe)", "program-files"},
           {R"(C:\Users\user\AppData\Local\Programs\App\app.exe)", "local-app-data"},
           {R"(C:\Users\user\AppData\Roaming\App\app.exe)", "other"},
           {R"(D:\Local\AppData\app.exe)", "other"},
           {R"(D:\Apps\App\app.exe)", "other"},
           {"/private/var/folders/x/AppTranslocation/y/d/App.app/Contents/MacOS/App", "app-translocation"},
           {"/Volumes/App/App.app/Contents/MacOS/App", "mounted-volume"},
           {"/VolumesX/App", "other"},
           {"/Applications/App.app/Contents/MacOS/App", "applications"},
           {"/System/Applications/App.app/Contents/MacOS/App", "applications"},
           {"/Users/user/Applications/App.app/Contents/MacOS/App", "applications"},
           {"/Users/user/Desktop/App.app/Contents/MacOS/App", "desktop"},
           {"/Users/user/Downloads/App.app/Contents/MacOS/App", "downloads"},
           {"/Users/user/desktop/App.app/Contents/MacOS/App", "other"},
           {"/Users/user/App.app/Contents/MacOS/App", "other"},
           {"/usr/bin/tessaran-desktop", "program-files"},
           {"/opt/Tessaran/tessaran-desktop", "program-files"},
           {"/optional/tessaran-desktop", "other"},
           {"/home/ada/.local/bin/tessaran-desktop", "local-app-data"},
           {"/home/ada/.local/../bin/tessaran-desktop", "other"},
           {"/home/ada/.localx/bin/tessaran-desktop", "other"},
           {"/home/ada/bin/tessaran-desktop", "other"},
           {std::nullopt, "unknown"},
       }) {
    EXPECT_EQ(video::classify_install_location(c.path, std::string("/home/ada")), c.kind) << c.path.value_or("(none)");
  }
  // Without a home, only the system folders are known.
  EXPECT_EQ(video::classify_install_location(std::string("/home/ada/.local/bin/tessaran-desktop")), "other");
  // The drive is a segment of its own, so in a Windows path the folder names begin at the second
  // element.
  EXPECT_EQ(video::path_segments(R"(C:\Users\user\AppData\Local\App\app.exe)"),
            (std::vector<std::string>{"C:", "Users", "user", "AppData", "Local", "App", "app.exe"}));
}

}  // namespace
}  // namespace tessaran::app

namespace tessaran::app {
namespace {

// Nothing is downloaded here. The tools folder, the job and the installed component are planted by
// hand, and the commands are then checked against them.
TEST(ExportCommands, TheFiveCommandsThroughTheCommandTable) {
  // A build that publishes its component: the downloaded tools are the program's to remove.
  const video::ToolComponentFile file{"f.zst", std::string(64, 'a'), std::string(64, 'b'), 10};
  // With no system tools in the source, the removal is not refused as "system_tools", whatever the
  // machine has installed. The override must be in place before the program starts.
  video::set_component_source_for_test({.base_url = "https://cdn.tessaran.test/x",
                                        .row = video::ToolComponentRow{"linux-x64", file, file},
                                        .system = std::nullopt});
  Program program;
  const auto tools = program.home.data_home() / "com.drovane.tessaran.desktop" / "tools" / "ffmpeg";
  run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
    auto& engine = app.state<ExportEngine>();
    auto state = desktop.call("main", "get_media_export_state", json::object());
    EXPECT_TRUE(state.ok);
    EXPECT_THAT(state.json_text, ::testing::StartsWith(R"({"schema":3,"component":{"status":)"));
    // Start and end are matched separately, which leaves the component's status open while still
    // requiring empty codec and job lists.
    EXPECT_THAT(state.json_text, ::testing::EndsWith(R"("codecs":[],"jobs":[]})"));

    std::filesystem::create_directories(tools / "8.0-tessaran.2");
    // This is the only file with content in the tools folder, so its 1000 bytes are the whole size
    // reported.
    std::ofstream(tools / "8.0-tessaran.2" / "ffmpeg") << std::string(1000, 'x');
    auto size = desktop.call("main", "get_media_export_tools_size", json::object());
    EXPECT_EQ(size.json_text, "1000");

    // An active job, or an install holding its lock, makes the removal busy.
    {
      // The inner block ends the guard before the next command. The removal has to look at the
      // jobs to answer busy, and could not do so while this thread still held their lock.
      auto jobs = engine.jobs.lock();
      auto& entry = (*jobs)->emplace_back();
      entry.job.id = "active-01";
      entry.job.phase = video::ExportPhase::converting;
    }
    auto busy = desktop.call("main", "remove_media_export_tools", json::object());
    EXPECT_FALSE(busy.ok);
    EXPECT_EQ(busy.json_text, R"("busy")");
    (*engine.jobs.lock())->front().job.phase = video::ExportPhase::done;
    // The only job is done by now, so busy can come from the install lock alone. The removal must
    // try that lock without waiting for it, or this call would never return.
    engine.install_lock.lock();
    EXPECT_EQ(desktop.call("main", "remove_media_export_tools", json::object()).json_text, R"("busy")");
    engine.install_lock.unlock();
    EXPECT_TRUE(std::filesystem::exists(tools));

    **engine.component.lock() = video::InstalledToolComponent{"8.0-tessaran.2", "/f", "/p", {}, {}};
    // The files and the stored component have to go together. If the component stayed, the state
    // would go on offering tools that are no longer on the disk.
    auto removed = desktop.call("main", "remove_media_export_tools", json::object());
    EXPECT_TRUE(removed.ok);
    EXPECT_EQ(removed.json_text, "null");
    EXPECT_FALSE(std::filesystem::exists(tools));
    EXPECT_FALSE(**engine.component.lock());
    // A missing tools folder counts as size 0, not as an error.
    EXPECT_EQ(desktop.call("main", "get_media_export_tools_size", json::object()).json_text, "0");

    EXPECT_EQ(desktop.call("main", "cancel_media_export", json{{"id", "nobody-1"}}).json_text, "null");
    // An id that no job has, and a job already moved to the done phase, both get a plain null.
    // Only a call without an id fails, as the next one shows.
    EXPECT_EQ(desktop.call("main", "retry_media_export", json{{"id", "active-01"}}).json_text, "null");
    auto missing = desktop.call("main", "cancel_media_export", json::object());
    EXPECT_FALSE(missing.ok);
    app.exit(0);
  }));
  // The override belongs to the process, not to this Program, so it is cleared for the tests that
  // run after this one.
  video::clear_component_source_for_test();
}

}  // namespace
}  // namespace tessaran::app

namespace tessaran::app {
namespace {

// The program's export services reach the desktop from a job's thread: the save dialog
// (its answer made unique in its folder), recent documents and the finished event.
TEST(ExportServices, TheSaveDialogAndRecentDocumentsFromAJobThread) {
  Program program;
  run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
    auto services = video::export_services_for(app);
    const auto folder = program.home.root() / "Videos";
    std::filesystem::create_directories(folder);
    // The picked name is already taken, so the answer has to become "Summer trip (1).mp4" and this
    // file is not overwritten.
    std::ofstream(folder / "Summer trip.mp4") << "taken";
    desktop.push_save_pick(folder / "Summer trip.mp4");
    std::optional<std::filesystem::path> picked;
    // Starts with a value, so that finding it empty later proves the second call returned nothing,
    // and not merely that it never ran.
    std::optional<std::filesystem::path> dismissed = folder;
    std::atomic<bool> done{false};
    std::thread job([&] {
      picked = services->ask_save_path("Summer trip.mp4");
      dismissed = services->ask_save_path("Other.mp4");  // nothing pushed: dismissed
      services->add_recent_document(folder / "Summer trip (1).mp4");
      done = true;
    });
    (void)wait_until(
        [&] {
          // The job's thread waits inside ask_save_path for an answer that comes from the main
          // thread. This thread therefore has to keep pumping; joining at once would leave both
          // waiting for each other.
          desktop.pump();
          return done.load();
        },
        2s, 1ms);
    // The results are plain variables written by the job's thread, so they are read only after the
    // join.
    job.join();
    EXPECT_EQ(picked, folder / "Summer trip (1).mp4");
    EXPECT_FALSE(dismissed);
    // The dismissed dialog is recorded as well, which makes two. The suggested name is the one
    // passed in: the number is added to the answer, not to the suggestion.
    ASSERT_EQ(desktop.save_picks().size(), 2u);
    EXPECT_EQ(desktop.save_picks()[0].default_name, "Summer trip.mp4");
    EXPECT_EQ(desktop.save_picks()[0].parent_label, "main");
    EXPECT_EQ(desktop.recent_documents(), std::vector<std::filesystem::path>{folder / "Summer trip (1).mp4"});
    // The download folder is asked on the main thread too.
    std::optional<Result<std::filesystem::path>> directory;
    std::atomic<bool> looked_up{false};
    std::thread lookup([&] {
      directory = services->download_directory();
      looked_up = true;
    });
    EXPECT_TRUE(desktop.wait_until([&] { return looked_up.load(); }));
    lookup.join();
    // The outer optional only says that the lookup ran. The star reaches the Result inside, so a
    // failed lookup is caught here.
    EXPECT_TRUE(*directory);
    EXPECT_TRUE(desktop.refused_calls().empty());
    app.exit(0);
  }));
}

// A finished export's notice, as the program's setup wires it: a desktop notification
// while the window is behind, an in-page notice (here the shell's fallback) while in front.
TEST(ExportServices, AFinishedExportShowsVideoExported) {
  Program program;
  run_app(program.options({"--hidden"}, [&](framework::App& app, HeadlessPlatform& desktop) {
    // A failed ASSERT returns from this function early. The destructor still asks for the exit,
    // without which the loop would go on running.
    struct Exit {
      framework::App& app;
      ~Exit() { app.exit(0); }
    } exit{app};
    auto services = video::engine_services(app.state<video::ExportEngine>());
    ASSERT_TRUE(services && services->build_notice);
    const auto path = program.home.root() / "Downloads" / "Summer trip.mp4";
    services->build_notice("Summer trip.mp4", path);
    ASSERT_TRUE(desktop.wait_until([&] { return !desktop.notifications().empty(); }));
    EXPECT_EQ(desktop.notifications()[0].title, "Video exported");
    EXPECT_EQ(desktop.notifications()[0].body, "Summer trip.mp4");

    const std::string fallback = "tessaran://notice-fallback";
    // The listener has to be there before the second notice is built, or the event would have
    // nobody to reach.
    ASSERT_TRUE(desktop.call("main", "plugin:event|listen", {{"event", fallback}}).ok);
    // Showing and focusing the window is what moves the second notice from the desktop to the
    // page; the call that builds it is the same as before.
    ASSERT_TRUE(app.platform().windows().show("main"));
    ASSERT_TRUE(app.platform().windows().set_focus("main"));
    services->build_notice("Summer trip.mp4", path);
    auto shown = desktop.delivered_events("main", fallback);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["payload"]["title"], "Video exported");
    EXPECT_EQ(shown[0]["payload"]["kind"], "export");
  }));
}

}  // namespace
}  // namespace tessaran::app
