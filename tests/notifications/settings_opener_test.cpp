// The desktop's notification settings started by argument vector, on PATH only.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../app/program_fixture.h"
#include "app/run.h"
#include "base/log/log_capture.h"
#include "notifications/settings_opener.h"
#include "temp_home.h"
#include "wait_until.h"

namespace tessaran::notifications {
namespace {

using tessaran::testing::wait_until;
using ::testing::Contains;
using ::testing::HasSubstr;
namespace stdfs = std::filesystem;

// PATH replaced for one test and put back after it.
class PathOverride {
 public:
  // Changes the environment of the whole process, so programs started while this object lives
  // inherit the replaced PATH as well.
  explicit PathOverride(const std::string& value) {
    // Copied into a string before setenv runs, because the pointer from getenv may no longer be
    // valid after it.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathOverride() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
  }

 private:
  std::optional<std::string> old_;
};

// A stand-in settings program that writes its arguments to `record`.
void fake_program(const stdfs::path& folder, const std::string& name, const stdfs::path& record) {
  stdfs::create_directories(folder);
  const auto file = folder / name;
  // printf repeats its format for each argument, giving the script's path and then its arguments,
  // each followed by a bar. The text goes to a .part file first and is then renamed, so the record
  // never exists half written. mv has a full path because PATH holds only the test's folders.
  std::ofstream(file) << "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > '" << record.string() << ".part'\n/bin/mv '"
                      << record.string() << ".part' '" << record.string() << "'\n";
  ::chmod(file.c_str(), 0755);
}

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(NotificationSettingsOpener, StartsTheFirstDesktopSettingsFoundOnPath) {
  testing::TempHome home;
  const auto gnome = home.root() / "gnome";
  const auto kde = home.root() / "kde";
  fake_program(gnome, "gnome-control-center", home.root() / "gnome.args");
  fake_program(kde, "systemsettings", home.root() / "kde.args");
  {
    // The KDE folder stands before the GNOME one, yet gnome-control-center is started: the order
    // of known programs decides before the order of folders.
    PathOverride path("relative:" + kde.string() + ":" + gnome.string());
    log::LogCapture capture;
    run_notification_settings_opener();
    EXPECT_THAT(capture.messages(), Contains("open-external: opener finished"));
  }
  // Read without waiting, since the direct call returns only after the started program has
  // finished.
  EXPECT_EQ(read_file(home.root() / "gnome.args"), (gnome / "gnome-control-center").string() + "|notifications|");
  EXPECT_FALSE(stdfs::exists(home.root() / "kde.args"));

  // With the first choice gone, the search falls through to systemsettings, which takes a
  // different argument for the same page.
  stdfs::remove(gnome / "gnome-control-center");
  {
    PathOverride path(gnome.string() + ":" + kde.string());
    run_notification_settings_opener();
  }
  EXPECT_EQ(read_file(home.root() / "kde.args"), (kde / "systemsettings").string() + "|kcm_notifications|");
}

TEST(NotificationSettingsOpener, WithoutASettingsProgramOnlyTheWarningTells) {
  testing::TempHome home;
  // This folder is never created, so the search has nowhere to find a program.
  PathOverride path((home.root() / "empty").string());
  log::LogCapture capture;
  run_notification_settings_opener();
  EXPECT_THAT(capture.messages(),
              Contains("open-external: opener refused (no notification settings program was found)"));
}

TEST(NotificationSettingsOpener, TheCommandAnswersNullAndTheThreadOpens) {
  testing::TempHome home;
  const auto folder = home.root() / "bin";
  const auto record = home.root() / "opened.args";
  fake_program(folder, "gnome-control-center", record);
  // Lives to the end of the test, past the wait below, because the opener's thread may look at
  // PATH after run_app has returned.
  PathOverride path(folder.string());
  app::testing_support::Program program;
  std::string answer;
  app::run_app(program.options({}, [&](framework::App& app, app::testing_support::HeadlessPlatform& desktop) {
    answer = desktop.call("main", "open_notification_settings").json_text;
    app.exit(0);
  }));
  EXPECT_EQ(answer, "null");
  // The opener runs on its own thread: wait (bounded) for what it started.
  (void)wait_until([&] { return stdfs::exists(record); }, std::chrono::seconds(30), std::chrono::milliseconds(50));
  // The record appears by rename, so once it exists it is whole. If the wait ran out, the text is
  // empty and this comparison fails.
  EXPECT_EQ(read_file(record), (folder / "gnome-control-center").string() + "|notifications|");
}

}  // namespace
}  // namespace tessaran::notifications
