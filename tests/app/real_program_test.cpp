// The real program (GTK backend) under an Xvfb of its own: it starts, runs setup,
// shows its main window, hands a second start over, and ends on SIGTERM as at the
// end of a desktop session. Skipped only when no X server can be started.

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
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "temp_home.h"
#include "xvfb.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using tessaran::testing::Xvfb;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

pid_t start_program(const tessaran::testing::TempHome& home, const std::string& display,
                    std::vector<std::string> args = {},
                    const std::optional<std::filesystem::path>& cwd = std::nullopt) {
  std::vector<std::string> env_text = {
      "HOME=" + home.root().string(), "XDG_CONFIG_HOME=" + home.config_home().string(),
      "XDG_STATE_HOME=" + home.state_home().string(), "XDG_DATA_HOME=" + home.data_home().string(),
      "XDG_CACHE_HOME=" + home.cache_home().string(), "XDG_RUNTIME_DIR=" + home.runtime_dir().string(),
      "DISPLAY=" + display, "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "ASAN_OPTIONS=detect_leaks=0", "PATH=/usr/bin:/bin",
      // Crash reports of the child go to a closed loopback port, never out.
      "HTTP_PROXY=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9"};
  // Root inside a container cannot start WebKit's sandbox.
  if (geteuid() == 0) env_text.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  std::vector<char*> env;
  for (auto& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);
  std::string program = TESSARAN_DESKTOP_PROGRAM;
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit code, or -1 when the child did not end within `limit`.
int wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

TEST(RealProgram, StartsShowsItsWindowHandsASecondStartOverAndEndsOnSigterm) {
  if (!Xvfb::instance().ready()) GTEST_SKIP() << "no X server could be started";
  tessaran::testing::TempHome home;
  std::filesystem::create_directories(home.runtime_dir());
  std::filesystem::permissions(home.runtime_dir(), std::filesystem::perms::owner_all);
  const auto log = home.state_home() / "com.drovane.tessaran.desktop" / "logs" / "tessaran-shell.log";

  const pid_t first = start_program(home, Xvfb::instance().display());
  ASSERT_GT(first, 0);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (read_file(log).find("setup: finished") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_THAT(read_file(log), HasSubstr("setup: finished"));
  EXPECT_THAT(read_file(log), HasSubstr("startup: main-window-shown epoch_ms="));

  const pid_t second = start_program(home, Xvfb::instance().display(), {"--hidden"});
  ASSERT_GT(second, 0);
  EXPECT_EQ(wait_for_exit(second, 60s), 0);

  ASSERT_EQ(kill(first, SIGTERM), 0);
  const int code = wait_for_exit(first, 30s);
  if (code < 0) kill(first, SIGKILL);
  EXPECT_EQ(code, 0);
  const std::string text = read_file(log);
  EXPECT_THAT(text, HasSubstr("single-instance: handed this start over to the running instance"));
  EXPECT_THAT(text, HasSubstr("run: exiting (pid=" + std::to_string(first) + ")"));
  EXPECT_THAT(text, HasSubstr("run: Windows ended the session"));
}

TEST(RealProgram, ASecondStartHandsOverItsArgumentsWholeWithPathsFromItsOwnFolder) {
  if (!Xvfb::instance().ready()) GTEST_SKIP() << "no X server could be started";
  tessaran::testing::TempHome home;
  std::filesystem::create_directories(home.runtime_dir());
  std::filesystem::permissions(home.runtime_dir(), std::filesystem::perms::owner_all);
  const auto folder = home.root() / "docs";
  std::filesystem::create_directories(folder);
  const auto log = home.state_home() / "com.drovane.tessaran.desktop" / "logs" / "tessaran-shell.log";

  const pid_t first = start_program(home, Xvfb::instance().display());
  ASSERT_GT(first, 0);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (read_file(log).find("setup: finished") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_THAT(read_file(log), HasSubstr("setup: finished"));

  const pid_t second =
      start_program(home, Xvfb::instance().display(), {"pictures/a.png", "a|b.png", "--hidden", "--tag=x|y"}, folder);
  ASSERT_GT(second, 0);
  EXPECT_EQ(wait_for_exit(second, 60s), 0);

  ASSERT_EQ(kill(first, SIGTERM), 0);
  const int code = wait_for_exit(first, 30s);
  if (code < 0) kill(first, SIGKILL);
  // The running instance got every argument whole, relative paths made absolute
  // against the second start's folder, options as typed.
  const std::string expected = "single_instance: relaunched with args=[\"" + std::string(TESSARAN_DESKTOP_PROGRAM) +
                               "\", \"" + (folder / "pictures/a.png").string() + "\", \"" +
                               (folder / "a|b.png").string() + "\", \"--hidden\", \"--tag=x|y\"]";
  EXPECT_THAT(read_file(log), HasSubstr(expected));
}

}  // namespace
