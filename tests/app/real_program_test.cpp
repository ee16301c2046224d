// The real program (GTK backend) under an Xvfb of its own: it starts, runs setup,
// shows its main window, hands a second start over, and ends on SIGTERM as at the
// end of a desktop session. Skipped when no X server can be started, and under
// ThreadSanitizer (sanitizer_skip.h says why).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"
#include "missing_tool.h"
#include "sanitizer_skip.h"
#include "temp_home.h"
#include "wait_until.h"
#include "xvfb.h"

namespace {

using tessaran::testing::wait_until;
using namespace std::chrono_literals;
using tessaran::testing::ChildProcess;
using tessaran::testing::sanitizer_settings;
using ::testing::HasSubstr;

using tessaran::testing::Xvfb;

// Runs the built desktop program as child processes in a temporary home and judges it by exit
// codes, log text and the files it leaves. Each test prepares the runtime folder, starts the
// program through start_program and polls the log until setup has finished; second starts and
// SIGTERM come only after that. Starts that share a home share one log, so a line there may come
// from either process. read_file gives an empty string for a file that does not exist yet, which
// lets polling begin before the log is created.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// args holds only what follows the program path: {"--hidden"} becomes argv {program, "--hidden"}.
// Pass the same home to both starts when one should find the other.
ChildProcess start_program(const tessaran::testing::TempHome& home, const std::string& display,
                           std::vector<std::string> args = {},
                           const std::optional<std::filesystem::path>& cwd = std::nullopt) {
  std::vector<std::string> env = {
      "HOME=" + home.root().string(), "XDG_CONFIG_HOME=" + home.config_home().string(),
      "XDG_STATE_HOME=" + home.state_home().string(), "XDG_DATA_HOME=" + home.data_home().string(),
      "XDG_CACHE_HOME=" + home.cache_home().string(), "XDG_RUNTIME_DIR=" + home.runtime_dir().string(),
      "DISPLAY=" + display, "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "PATH=/usr/bin:/bin",
      // The program ends through _Exit, which skips LeakSanitizer's check at exit: off, not seeming on.
      "ASAN_OPTIONS=detect_leaks=0",
      // A bus address nobody listens on: GIO then never autolaunches a daemon that would
      // outlive the test.
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home.runtime_dir() / "no-bus").string(),
      // Crash reports of the child go to a closed loopback port, never out.
      "HTTP_PROXY=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9"};
  // Root inside a container cannot start WebKit's sandbox.
  if (geteuid() == 0) env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  for (auto& setting : sanitizer_settings()) env.push_back(std::move(setting));
  std::vector<std::string> argv = {TESSARAN_DESKTOP_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return ChildProcess::spawn({.argv = std::move(argv), .env = std::move(env), .cwd = cwd});
}

TEST(RealProgram, StartsShowsItsWindowHandsASecondStartOverAndEndsOnSigterm) {
  TESSARAN_SKIP_REAL_PROGRAM_UNDER_TSAN();
  if (!Xvfb::instance().ready()) TESSARAN_SKIP_MISSING_TOOL("no X server could be started");
  tessaran::testing::TempHome home;
  std::filesystem::create_directories(home.runtime_dir());
  // XDG asks for a runtime folder that only its owner can enter. This replaces the mode left by
  // the umask with 0700.
  std::filesystem::permissions(home.runtime_dir(), std::filesystem::perms::owner_all);
  const auto log = home.state_home() / "com.drovane.tessaran.desktop" / "logs" / "tessaran-shell.log";

  ChildProcess first = start_program(home, Xvfb::instance().display());
  ASSERT_TRUE(first.running());
  // Kept for the exit line checked below: both processes write to this log, and the pid shows that
  // the first one wrote it.
  const pid_t first_pid = first.pid();
  (void)wait_until([&] { return read_file(log).find("setup: finished") != std::string::npos; }, 60s, 100ms);
  // The wait's result is dropped because this assertion fails on a timeout too, and prints the log
  // as far as it got.
  ASSERT_THAT(read_file(log), HasSubstr("setup: finished"));
  // Not polled: the window line has to be in the log by the time setup has finished.
  EXPECT_THAT(read_file(log), HasSubstr("startup: main-window-shown epoch_ms="));

  ChildProcess second = start_program(home, Xvfb::instance().display(), {"--hidden"});
  ASSERT_TRUE(second.running());
  // The second start must end by itself while the first still runs; a start that stayed up would
  // use up the 60 seconds and fail here.
  EXPECT_EQ(second.wait_for_exit(60s), 0);

  ASSERT_TRUE(first.signal(SIGTERM));
  EXPECT_EQ(first.wait_for_exit(30s), 0);
  // Read only after both processes have ended, so their last lines are included.
  const std::string text = read_file(log);
  EXPECT_THAT(text, HasSubstr("single-instance: handed this start over to the running instance"));
  EXPECT_THAT(text, HasSubstr("run: exiting (pid=" + std::to_string(first_pid) + ")"));
  EXPECT_THAT(text, HasSubstr("run: SIGTERM ended the session"));
}

TEST(RealProgram, ASecondStartHandsOverItsArgumentsWholeWithPathsFromItsOwnFolder) {
  TESSARAN_SKIP_REAL_PROGRAM_UNDER_TSAN();
  if (!Xvfb::instance().ready()) TESSARAN_SKIP_MISSING_TOOL("no X server could be started");
  tessaran::testing::TempHome home;
  std::filesystem::create_directories(home.runtime_dir());
  std::filesystem::permissions(home.runtime_dir(), std::filesystem::perms::owner_all);
  // A fresh folder that the first start does not run in, so paths resolved against the wrong
  // process's folder would not match.
  const auto folder = home.root() / "docs";
  std::filesystem::create_directories(folder);
  const auto log = home.state_home() / "com.drovane.tessaran.desktop" / "logs" / "tessaran-shell.log";

  ChildProcess first = start_program(home, Xvfb::instance().display());
  ASSERT_TRUE(first.running());
  (void)wait_until([&] { return read_file(log).find("setup: finished") != std::string::npos; }, 60s, 100ms);
  ASSERT_THAT(read_file(log), HasSubstr("setup: finished"));

  // The "|" inside a path and inside an option shows that the handover does not split arguments at
  // that character. The files need not exist; only their paths are compared.
  ChildProcess second =
      start_program(home, Xvfb::instance().display(), {"pictures/a.png", "a|b.png", "--hidden", "--tag=x|y"}, folder);
  ASSERT_TRUE(second.running());
  EXPECT_EQ(second.wait_for_exit(60s), 0);

  ASSERT_TRUE(first.signal(SIGTERM));
  EXPECT_EQ(first.wait_for_exit(30s), 0);
  // The running instance got every argument whole, relative paths made absolute
  // against the second start's folder, options as typed.
  const std::string expected = "single_instance: relaunched with args=[\"" + std::string(TESSARAN_DESKTOP_PROGRAM) +
                               "\", \"" + (folder / "pictures/a.png").string() + "\", \"" +
                               (folder / "a|b.png").string() + "\", \"--hidden\", \"--tag=x|y\"]";
  // One unbroken string checks order, count and quoting together: the program path, two absolute
  // paths, then two unchanged options.
  EXPECT_THAT(read_file(log), HasSubstr(expected));
}

TEST(RealProgram, AStartDeletesAStaleSignOutMarkerAndKeepsARecentOne) {
  TESSARAN_SKIP_REAL_PROGRAM_UNDER_TSAN();
  if (!Xvfb::instance().ready()) TESSARAN_SKIP_MISSING_TOOL("no X server could be started");
  tessaran::testing::TempHome home;
  std::filesystem::create_directories(home.runtime_dir());
  std::filesystem::permissions(home.runtime_dir(), std::filesystem::perms::owner_all);
  const auto log = home.state_home() / "com.drovane.tessaran.desktop" / "logs" / "tessaran-shell.log";
  const auto marker = home.config_home() / "com.drovane.tessaran.desktop" / "tessaran-signed-out";
  std::filesystem::create_directories(marker.parent_path());

  // Returns whether the marker outlived one full start. The checks are EXPECT because ASSERT needs
  // a function returning void. Each run ends its program, so the next call in the same home is a
  // first start again.
  auto run_once = [&](const std::string& content) {
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the program starts.
    std::ofstream(marker, std::ios::binary | std::ios::trunc) << content;
    // Otherwise the second run would find "setup: finished" from the first and look at the marker
    // too early. Removing a log that is not there is no error.
    std::filesystem::remove(log);
    ChildProcess program = start_program(home, Xvfb::instance().display());
    EXPECT_TRUE(program.running());
    (void)wait_until([&] { return read_file(log).find("setup: finished") != std::string::npos; }, 60s, 100ms);
    EXPECT_THAT(read_file(log), HasSubstr("setup: finished"));
    // Looked up before SIGTERM, so the answer reflects the start and not the shutdown.
    const bool kept = std::filesystem::exists(marker);
    EXPECT_TRUE(program.signal(SIGTERM));
    EXPECT_EQ(program.wait_for_exit(30s), 0);
    return kept;
  };
  // The marker holds seconds since the epoch, so "0" means 1970, long stale.
  EXPECT_FALSE(run_once("0"));
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A marker at most moments old must survive; run_once writes it anew, since the first run should
  // have deleted the old one.
  EXPECT_TRUE(run_once(std::to_string(now)));
}

}  // namespace
