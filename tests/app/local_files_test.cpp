// Local files among the arguments of a start and of a second start, on the headless desktop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/main_window.h"
#include "local_media/local_media_state.h"
#include "platform/single_instance.h"
#include "program_fixture.h"

namespace tessaran::app {
namespace {

using testing_support::HeadlessPlatform;
using testing_support::Program;

// Writes the eight-byte PNG signature and 17 bytes of filler, the 25 given as the length, so the
// file is recognisable by its first bytes but holds no real image. Binary mode keeps the
// signature's line-ending bytes as they are. The stream is a temporary, closed at the end of the
// statement, so the file is complete on return.
void write_png(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string("\x89PNG\r\n\x1a\nrest-of-a-picture", 25);
}

std::size_t pending_opens(framework::App& app) {
  // The lock is a temporary too: it is held while the size is read and released before the caller
  // goes on.
  return (*app.state<local_media::LocalImageOpenState>().pending.lock())->size();
}

TEST(LocalFiles, AFileArgumentShowsTheMainWindowEvenWhenStartedHidden) {
  Program program;
  const auto photo = program.home.root() / "Pictures" / "photo.png";
  write_png(photo);
  int code = run_app(program.options({"--hidden", photo.string()}, [&](framework::App& app, HeadlessPlatform& desktop) {
    EXPECT_TRUE(desktop.window("main")->visible);
    EXPECT_EQ(pending_opens(app), 1u);
    app.exit(0);
  }));
  EXPECT_EQ(code, 0);
}

TEST(LocalFiles, ASecondStartFromAnotherFolderOpensItsRelativeFile) {
  Program program;
  const auto other = program.home.root() / "elsewhere";
  write_png(other / "photo.png");
  int code = run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
    // As the running instance receives it: relative paths resolved against the second start's folder.
    auto handover = platform::resolve_handover_paths({other.string(), {"tessaran-desktop", "photo.png", "--x"}});
    // By now "photo.png" stands for the file in "elsewhere", a folder the running program was not
    // started in.
    desktop.second_instance(handover.args, handover.cwd);
    EXPECT_EQ(pending_opens(app), 1u);
    auto files = app.state<local_media::LocalImageOpenState>().files.lock();
    ASSERT_EQ((*files)->size(), 1u);
    // The stored path is compared in canonical form, so a symlink on the way to the temporary home
    // makes no difference.
    EXPECT_EQ((*files)->begin()->second.path, std::filesystem::canonical(other / "photo.png"));
    app.exit(0);
  }));
  EXPECT_EQ(code, 0);
}

// The refusal is held until the front end takes its opens, then shown; later ones at once.
TEST(LocalFiles, ARefusedFileShowsItsNoticeOnceTheFrontEndIsReadyAndLaterOnesAtOnce) {
  Program program;
  const auto notes = program.home.root() / "notes.txt";
  std::ofstream(notes) << "not a picture";
  std::ofstream(program.home.root() / "clip.gif") << "GIF89a";
  const std::string fallback = "tessaran://notice-fallback";
  int code = run_app(program.options({notes.string()}, [&](framework::App& app, HeadlessPlatform& desktop) {
    struct Exit {
      framework::App& app;
      ~Exit() { app.exit(0); }
    } exit{app};
    ASSERT_TRUE(desktop.call("main", "plugin:event|listen", {{"event", fallback}}).ok);
    // The listener is already registered, so an empty list means the notice is being held, not
    // that nobody was there to hear it.
    EXPECT_TRUE(desktop.delivered_events("main", fallback).empty());
    // Taking the pending opens is what tells the program that the front end is ready, and it
    // releases the held notice.
    ASSERT_TRUE(desktop.call("main", "take_pending_local_image_opens").ok);
    auto shown = desktop.delivered_events("main", fallback);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["payload"]["title"], "Couldn't open this file");
    EXPECT_EQ(shown[0]["payload"]["subject"], "notes.txt");
    EXPECT_EQ(shown[0]["payload"]["kind"], "import");

    auto handover = platform::resolve_handover_paths({program.home.root().string(), {"tessaran-desktop", "clip.gif"}});
    desktop.second_instance(handover.args, handover.cwd);
    shown = desktop.delivered_events("main", fallback);
    // The delivered events add up over the run: the first notice is still at index 0 and the new
    // one is at index 1.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1]["payload"]["subject"], "clip.gif");
  }));
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tessaran::app
