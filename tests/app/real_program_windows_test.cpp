// The real program (GTK backend) under the shared Xvfb, driven from outside as a user
// would: keys through XTEST (xdotool), the screen read back through ffmpeg's x11grab.
// The child cannot trust the stand-in's test CA, so its session check is indeterminate and
// the shell enters on the refresh cookie, as it does whenever the backend cannot answer.
// Ctrl+Comma on the shell window opens Preferences on General and Tab reaches "Done";
// signed in against the stand-in product server, the shell window restores its tab strip.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "missing_tool.h"
#include "product_server.h"
#include "sanitizer_skip.h"
#include "temp_home.h"
#include "wait_until.h"
#include "xvfb.h"

namespace {

using tessaran::testing::wait_until;
using namespace std::chrono_literals;
using tessaran::testing::ChildProcess;
using tessaran::testing::sanitizer_settings;
using tessaran::testing::TempHome;
using tessaran::testing::Xvfb;
using ::testing::HasSubstr;

constexpr const char* kXdotool = "/usr/bin/xdotool";
constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A tool run against the test's display; its stdout, or none when it failed.
std::optional<std::string> run_tool(std::vector<std::string> argv) {
  ChildProcess tool = ChildProcess::spawn(
      {.argv = std::move(argv),
       .env = std::vector<std::string>{"DISPLAY=" + Xvfb::instance().display(), "PATH=/usr/bin:/bin"},
       .cwd = std::nullopt,
       .capture_stdout = true});
  std::string out = tool.read_all_stdout();
  if (tool.wait_for_exit(60s) != 0) return std::nullopt;
  return out;
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The program's mapped top-level windows.
std::set<std::string> visible_windows(pid_t pid) {
  std::set<std::string> out;
  auto listed = run_tool({kXdotool, "search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", ".*"});
  if (!listed) return out;
  std::istringstream lines(*listed);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

std::optional<Rect> geometry(const std::string& window) {
  auto text = run_tool({kXdotool, "getwindowgeometry", "--shell", window});
  if (!text) return std::nullopt;
  Rect rect;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") rect.x = value;
    if (key == "Y") rect.y = value;
    if (key == "WIDTH") rect.width = value;
    if (key == "HEIGHT") rect.height = value;
  }
  return rect;
}

// The screen's pixels in `rect` (clipped to the 1280x800 screen) as RGB bytes.
std::string screenshot(Rect rect) {
  rect.x = std::max(0, rect.x);
  rect.y = std::max(0, rect.y);
  rect.width = std::min(rect.width, 1280 - rect.x);
  rect.height = std::min(rect.height, 800 - rect.y);
  if (rect.width <= 0 || rect.height <= 0) return {};
  auto bytes = run_tool({kFfmpeg, "-loglevel", "error", "-f", "x11grab", "-video_size",
                         std::to_string(rect.width) + "x" + std::to_string(rect.height), "-i",
                         Xvfb::instance().display() + "+" + std::to_string(rect.x) + "," + std::to_string(rect.y),
                         "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  return bytes.value_or(std::string{});
}

std::size_t distinct_colours(const std::string& rgb) {
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    colours.insert((std::uint32_t(std::uint8_t(rgb[i])) << 16) | (std::uint32_t(std::uint8_t(rgb[i + 1])) << 8) |
                   std::uint8_t(rgb[i + 2]));
  }
  return colours.size();
}

// The page's focus ring, sky blue (0, 166, 244 here): a few hundred pixels of it around a
// focused button; antialiasing and other themes' neighbours stay outside this band.
bool holds_focus_ring(const std::string& rgb) {
  std::size_t ring = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    const int r = std::uint8_t(rgb[i]), g = std::uint8_t(rgb[i + 1]), b = std::uint8_t(rgb[i + 2]);
    if (r < 60 && g >= 130 && g <= 200 && b > 200) ++ring;
  }
  return ring >= 100;
}

bool press(const std::string& window, const std::string& keys) {
  return run_tool({kXdotool, "windowfocus", "--sync", window}).has_value() &&
         run_tool({kXdotool, "key", "--clearmodifiers", keys}).has_value();
}

std::vector<std::string> program_env(const TempHome& home, std::vector<std::string> extra = {}) {
  std::vector<std::string> env = {
      "HOME=" + home.root().string(), "XDG_CONFIG_HOME=" + home.config_home().string(),
      "XDG_STATE_HOME=" + home.state_home().string(), "XDG_DATA_HOME=" + home.data_home().string(),
      "XDG_CACHE_HOME=" + home.cache_home().string(), "XDG_RUNTIME_DIR=" + home.runtime_dir().string(),
      "DISPLAY=" + Xvfb::instance().display(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "PATH=/usr/bin:/bin",
      // The program ends through _Exit, which skips LeakSanitizer's check at exit: off, not seeming on.
      "ASAN_OPTIONS=detect_leaks=0",
      // A bus address nobody listens on: GIO then never autolaunches a daemon that would
      // outlive the test.
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home.runtime_dir() / "no-bus").string(),
      // Anything else goes to a closed loopback port, never out.
      "HTTP_PROXY=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9"};
  // Root inside a container cannot start WebKit's sandbox.
  if (geteuid() == 0) env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  for (auto& setting : sanitizer_settings()) env.push_back(std::move(setting));
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

struct Started {
  ChildProcess program;
  std::filesystem::path log;
};

Started start_program(const TempHome& home, std::vector<std::string> extra_env = {}) {
  std::filesystem::create_directories(home.runtime_dir());
  std::filesystem::permissions(home.runtime_dir(), std::filesystem::perms::owner_all);
  Started started{
      ChildProcess::spawn(
          {.argv = {TESSARAN_DESKTOP_PROGRAM}, .env = program_env(home, std::move(extra_env)), .cwd = std::nullopt}),
      home.state_home() / "com.drovane.tessaran.desktop" / "logs" / "tessaran-shell.log"};
  return started;
}

bool tools_present() { return access(kXdotool, X_OK) == 0 && access(kFfmpeg, X_OK) == 0; }

TEST(RealProgramOpensPreferences, CtrlCommaOnTheShellWindowOpensGeneralAndTabReachesDone) {
  TESSARAN_SKIP_REAL_PROGRAM_UNDER_TSAN();
  if (!Xvfb::instance().ready()) TESSARAN_SKIP_MISSING_TOOL("no X server could be started");
  if (!tools_present()) TESSARAN_SKIP_MISSING_TOOL("xdotool or ffmpeg is missing (run scripts/bootstrap)");
  TempHome home;
  Started started = start_program(home);
  ASSERT_TRUE(started.program.running());
  const pid_t pid = started.program.pid();
  ASSERT_TRUE(wait_until([&] { return read_file(started.log).find("startup: main-window-shown") != std::string::npos; },
                         90s, 100ms));
  std::set<std::string> before;
  ASSERT_TRUE(wait_until(
      [&] {
        before = visible_windows(pid);
        return !before.empty();
      },
      30s, 100ms));
  // The shell window is the largest one shown.
  std::string main_window;
  int largest = 0;
  for (const auto& window : before) {
    auto rect = geometry(window);
    if (rect && rect->width * rect->height > largest) {
      largest = rect->width * rect->height;
      main_window = window;
    }
  }
  ASSERT_FALSE(main_window.empty());
  ASSERT_TRUE(press(main_window, "ctrl+comma"));
  std::string preferences;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& window : visible_windows(pid)) {
          if (!before.contains(window)) preferences = window;
        }
        return !preferences.empty();
      },
      60s, 100ms))
      << "no Preferences window appeared";
  // The Preferences page has no access to the shell log: that it mounted shows in its paint.

  const auto rect = geometry(preferences);
  ASSERT_TRUE(rect.has_value());
  std::string shot;
  ASSERT_TRUE(wait_until(
      [&] {
        shot = screenshot(*rect);
        return distinct_colours(shot) > 16;
      },
      30s, 100ms))
      << "the Preferences window stayed blank (" << distinct_colours(shot) << " colours)";

  // "Done" sits alone in the bottom-right corner, and its focus ring (the page's sky-blue
  // outline) is the only thing of that colour there. Enter goes only once the ring shows:
  // Enter on another control acts on it ("Change..." opens a modal folder chooser that takes
  // every later key), so a late paint in the corner is never taken for Done's focus.
  const Rect corner{rect->x + rect->width - 220, rect->y + rect->height - 48, 220, 48};
  // Each Tab is judged once the window shows the focus moved (a loaded machine paints late),
  // not after a fixed time. Two minutes at most, well inside the whole program's time limit.
  bool closed = false;
  int presses = 0;
  int rings = 0;
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  for (; presses < 60 && !closed && std::chrono::steady_clock::now() < give_up; ++presses) {
    const std::string window_before = screenshot(*rect);
    ASSERT_TRUE(press(preferences, "Tab"));
    wait_until([&] { return screenshot(*rect) != window_before; }, 10s, 100ms);
    if (!holds_focus_ring(screenshot(corner))) continue;
    ++rings;
    ASSERT_TRUE(press(preferences, "Return"));
    closed = wait_until([&] { return !visible_windows(pid).contains(preferences); }, 10s, 100ms);
    if (closed) break;
    // A Tab still on its way took the focus past Done first: Enter reached the next control,
    // which must not open anything.
    for (const auto& window : visible_windows(pid)) {
      ASSERT_TRUE(window == main_window || window == preferences)
          << "Enter opened a window of its own: it reached a control other than Done";
    }
  }
  EXPECT_TRUE(closed) << "Tab never reached a Done that Enter closes (" << presses << " presses, Done's ring seen "
                      << rings << " times)";

  ASSERT_TRUE(started.program.signal(SIGTERM));
  EXPECT_EQ(started.program.wait_for_exit(30s), 0);
}

// A refresh cookie for the stand-in's host in the webview's own cookie store, as a
// finished sign-in leaves it (libsoup's cookie database).
void seed_refresh_cookie(const std::filesystem::path& database, const std::string& host) {
  std::filesystem::create_directories(database.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                          (std::chrono::system_clock::now() + std::chrono::hours(24 * 30)).time_since_epoch())
                          .count();
  const std::string sql =
      "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, name TEXT, value TEXT, host TEXT, path TEXT, expiry INTEGER,"
      " lastAccessed INTEGER, isSecure INTEGER, isHttpOnly INTEGER, sameSite INTEGER);"
      "INSERT INTO moz_cookies (name, value, host, path, expiry, lastAccessed, isSecure, isHttpOnly, sameSite)"
      " VALUES ('QX_REFRESH', 'refresh-token-for-test', '" +
      host + "', '/', " + std::to_string(expiry) + ", " + std::to_string(expiry - 1000) + ", 1, 1, 0);";
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

TEST(RealProgram, ShellWindowTabStripIsRestoredWhenSignedInAgainstTheStandIn) {
  TESSARAN_SKIP_REAL_PROGRAM_UNDER_TSAN();
  if (!Xvfb::instance().ready()) TESSARAN_SKIP_MISSING_TOOL("no X server could be started");
  if (!tools_present()) TESSARAN_SKIP_MISSING_TOOL("xdotool or ffmpeg is missing (run scripts/bootstrap)");
  tessaran::testing::ProductServer product;
  TempHome home;
  seed_refresh_cookie(home.config_home() / "com.drovane.tessaran.desktop" / "webview" / "cookies.sqlite", "127.0.0.1");
  Started started = start_program(
      home,
      {"TESSARAN_API_BASE=https://127.0.0.1:" + std::to_string(product.port()) + "/app/api", "NO_PROXY=127.0.0.1"});
  ASSERT_TRUE(started.program.running());
  const pid_t pid = started.program.pid();

  // The page's "restore: strip=[home=<url> | explore=<url> ...] active=home" line; the log
  // keeps a plain URL and writes any other word holding one as "[url]".
  const std::regex restored(R"(shell: restore: \S+( \| \S+)+ active=home)");
  ASSERT_TRUE(wait_until([&] { return std::regex_search(read_file(started.log), restored); }, 90s, 100ms))
      << "the shell window never restored its strip";
  EXPECT_TRUE(wait_until([&] { return read_file(started.log).find("tabs: created webview home") != std::string::npos; },
                         60s, 100ms))
      << "no webview for home";

  std::string main_window;
  int largest = 0;
  for (const auto& window : visible_windows(pid)) {
    auto rect = geometry(window);
    if (rect && rect->width * rect->height > largest) {
      largest = rect->width * rect->height;
      main_window = window;
    }
  }
  ASSERT_FALSE(main_window.empty());
  const auto rect = geometry(main_window);
  ASSERT_TRUE(rect.has_value());
  // The strip: the top bar's 52 pixels, drawn with its tab icons and labels.
  std::string strip;
  EXPECT_TRUE(wait_until(
      [&] {
        strip = screenshot({rect->x, rect->y, rect->width, 52});
        return distinct_colours(strip) > 8;
      },
      30s, 100ms))
      << "the strip is not drawn (" << distinct_colours(strip) << " colours)";

  ASSERT_TRUE(started.program.signal(SIGTERM));
  EXPECT_EQ(started.program.wait_for_exit(30s), 0);
}

}  // namespace

namespace {

// The main window of the program: the largest one it shows.
std::string main_window_of(pid_t pid) {
  std::string main_window;
  int largest = 0;
  for (const auto& window : visible_windows(pid)) {
    auto rect = geometry(window);
    if (rect && rect->width * rect->height > largest) {
      largest = rect->width * rect->height;
      main_window = window;
    }
  }
  return main_window;
}

}  // namespace

// A new user who closes the frameless window with its own Close button before signing in
// ends the program: "Keep running after closing" is off unless the page stored it on.
// The web processes the program starts, alive.
std::vector<pid_t> web_processes_of(pid_t program) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(WebKitWebProces") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == program && state != "Z") out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The shell's web process runs the module installed beside the program, which hands the
// start-up's freed heap back to the system once the start is over.
TEST(RealProgram, ShellWebProcessLoadsTheIdleTrimModuleBesideTheProgram) {
  TESSARAN_SKIP_REAL_PROGRAM_UNDER_TSAN();
  if (!Xvfb::instance().ready()) TESSARAN_SKIP_MISSING_TOOL("no X server could be started");
  const auto module =
      std::filesystem::path(TESSARAN_DESKTOP_PROGRAM).parent_path() / "web-extensions" / "tessaran-web-idle-trim.so";
  ASSERT_TRUE(std::filesystem::is_regular_file(module)) << module;
  const std::string mapped = std::filesystem::canonical(module).string();
  TempHome home;
  Started started = start_program(home);
  ASSERT_TRUE(started.program.running());
  const pid_t pid = started.program.pid();
  ASSERT_TRUE(wait_until([&] { return read_file(started.log).find("startup: main-window-shown") != std::string::npos; },
                         90s, 100ms))
      << read_file(started.log);
  std::string maps;
  EXPECT_TRUE(wait_until(
      [&] {
        for (const pid_t web : web_processes_of(pid)) {
          maps = read_file("/proc/" + std::to_string(web) + "/maps");
          if (maps.find(mapped) != std::string::npos) return true;
        }
        return false;
      },
      30s, 100ms))
      << "no web process of the program maps " << mapped;
  ASSERT_TRUE(started.program.signal(SIGTERM));
  EXPECT_TRUE(started.program.wait_for_exit(30s).has_value());
}

TEST(RealProgram, ClosingTheWindowBeforeSignInEndsTheProgramUnlessKeepRunningIsStored) {
  TESSARAN_SKIP_REAL_PROGRAM_UNDER_TSAN();
  if (!Xvfb::instance().ready()) TESSARAN_SKIP_MISSING_TOOL("no X server could be started");
  if (!tools_present()) TESSARAN_SKIP_MISSING_TOOL("xdotool or ffmpeg is missing (run scripts/bootstrap)");
  for (const bool stored_on : {false, true}) {
    SCOPED_TRACE(stored_on ? "stored on" : "nothing stored");
    TempHome home;
    if (stored_on) {
      const auto snapshot = home.config_home() / "com.drovane.tessaran.desktop" / "shell-settings-snapshot.json";
      std::filesystem::create_directories(snapshot.parent_path());
      std::ofstream(snapshot, std::ios::binary)
          << R"({"version":1,"savedAtMs":1,"values":{"tessaran.desktop.keep-running-in-tray":"true"}})";
    }
    Started started = start_program(home);
    ASSERT_TRUE(started.program.running());
    const pid_t pid = started.program.pid();
    // The page has drawn its first screen (the splash, then the sign-in screen; both
    // carry the window controls).
    ASSERT_TRUE(wait_until(
        [&] { return read_file(started.log).find("startup: managed-webview-reset-finished") != std::string::npos; },
        90s, 100ms))
        << read_file(started.log);
    std::string window;
    ASSERT_TRUE(wait_until(
        [&] {
          window = main_window_of(pid);
          return !window.empty();
        },
        30s, 100ms));
    const auto rect = geometry(window);
    ASSERT_TRUE(rect.has_value());
    // Close is the last control of the 52-pixel bar: 32 pixels wide, 8 from the edge.
    const std::string x = std::to_string(rect->width - 24);
    bool ended = false;
    for (int attempt = 0; attempt < 10 && !ended; ++attempt) {
      if (!visible_windows(pid).contains(window)) break;
      if (!run_tool({kXdotool, "mousemove", "--window", window, x, "26", "click", "1"}).has_value()) {
        // An earlier click can close the window between the check and this one.
        ASSERT_FALSE(visible_windows(pid).contains(window)) << "the click could not be sent";
        break;
      }
      ended = started.program.wait_for_exit(3s).has_value();
    }
    if (stored_on) {
      EXPECT_FALSE(ended) << "the program ended although keep running was stored on";
      EXPECT_TRUE(wait_until([&] { return !visible_windows(pid).contains(window); }, 30s, 100ms))
          << "the window stayed";
      ASSERT_TRUE(started.program.signal(SIGTERM));
      EXPECT_EQ(started.program.wait_for_exit(30s), 0);
    } else {
      EXPECT_TRUE(ended || started.program.wait_for_exit(30s).has_value())
          << "the window went but the program kept running";
    }
  }
}
