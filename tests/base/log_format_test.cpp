/*
 * Follows a log line from the call that writes it to the file it ends up in. Lines are filtered by
 * level and target, redacted, and stamped with the run id and the UTC time of a fake clock. Most
 * checks read them back through a LogCapture or from the file that init_shell_log opened. The
 * later tests cover that file itself: private modes, appending, refusal to follow links, and
 * rotation by size. Log and run id are process-wide, so the fixture resets both after each test.
 */
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/log/log_capture.h"
#include "base/log/shell_log_sink.h"
#include "fake_clock.h"
#include "temp_home.h"

namespace tessaran {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeClock;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

constexpr const char* kRun = "0b9c3c3e-6d2f-4a8e-9f00-2a7c4d1e5b6f";

// 2024-02-29 23:59:58 UTC
const Clock::SystemTime kLeapEve{std::chrono::seconds(1709251198)};

// A file that cannot be opened gives an empty string, the same result as an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// getline drops the newline, and the one that ends the file adds no extra entry, so the size of
// the result is the number of lines.
std::vector<std::string> file_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// lstat describes a link itself and not what it points to. If the call fails, the expectation is
// recorded and the zeroed struct gives mode 0.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class ShellLogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Both calls undo process-wide settings; a run id left behind would put a prefix on lines that
    // the next test expects without one.
    log::close_shell_log();
    log::set_run_id("");
  }
  FakeClock clock_{kLeapEve};
};

TEST_F(ShellLogTest, LineFormatInUtcWithRunPrefix) {
  log::set_run_id(kRun);
  log::LogCapture capture(log::Level::Debug);
  log::debug("tessaran_desktop_lib::sync::ledger", "sync: opened {} rows", 3);
  // 23:59:58 plus 2.5 seconds is 00:00:00.5 on 1 March, since 2024 has a 29 February. The line
  // shows whole seconds only.
  clock_.advance(std::chrono::milliseconds(2500));  // across midnight and the month's end
  log::error("other_crate", "boom");
  EXPECT_THAT(capture.lines(),
              ElementsAre(std::string("[run=") + kRun +
                              "] [2024-02-29][23:59:58][DEBUG][tessaran_desktop_lib::sync::ledger] sync: opened 3 rows",
                          std::string("[run=") + kRun + "] [2024-03-01][00:00:00][ERROR][other_crate] boom"));
}

TEST_F(ShellLogTest, NoRunPrefixUntilARunIdIsSet) {
  log::LogCapture capture;
  log::warn("tessaran_desktop_lib", "hello");
  EXPECT_THAT(capture.lines(), ElementsAre("[2024-02-29][23:59:58][WARN][tessaran_desktop_lib] hello"));
}

TEST_F(ShellLogTest, LevelRules) {
  struct Row {
    log::Level level;
    const char* target;
    bool kept;
  };
  // The program's own target and the modules below it are kept from Debug up, other targets from
  // Warn up. The last row shows that "tessaran", a mere beginning of the program's name, counts as
  // foreign.
  const Row rows[] = {
      {log::Level::Trace, "tessaran_desktop_lib", false},
      {log::Level::Debug, "tessaran_desktop_lib", true},
      {log::Level::Debug, "tessaran_desktop_lib::sync", true},
      {log::Level::Info, "tessaran_desktop_lib::sync::engine", true},
      {log::Level::Debug, "hyper::client", false},
      {log::Level::Info, "hyper::client", false},
      {log::Level::Warn, "hyper::client", true},
      {log::Level::Error, "hyper::client", true},
      {log::Level::Info, "tessaran", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    // A new capture for each row makes the count below start at zero.
    log::LogCapture capture(log::Level::Debug);
    // enabled and write must agree, or callers that ask first would skip lines that would have
    // been kept, or the reverse.
    EXPECT_EQ(log::enabled(row.level, row.target), row.kept);
    log::write(row.level, row.target, "x");
    EXPECT_EQ(capture.lines().size(), row.kept ? 1u : 0u);
  }
}

TEST_F(ShellLogTest, ReleaseBuildsLogTheProgramFromInfoUpUnlessTheSettingAsksForMore) {
  struct Row {
    bool release;
    const char* setting;
    log::Level level;
  };
  // An unset or unknown setting falls back to the build's default, Info for release and Debug
  // otherwise. Names match in lower case only: "DEBUG" in a release build gives Info.
  const Row rows[] = {
      {true, nullptr, log::Level::Info},  {false, nullptr, log::Level::Debug}, {true, "debug", log::Level::Debug},
      {true, "trace", log::Level::Trace}, {false, "warn", log::Level::Warn},   {true, "error", log::Level::Error},
      {true, "DEBUG", log::Level::Info},  {true, "", log::Level::Info},        {false, "verbose", log::Level::Debug},
  };
  for (const Row& row : rows) {
    // The trace message must not be built from a null pointer, so the unset case gets a text of
    // its own.
    SCOPED_TRACE(row.setting != nullptr ? row.setting : "(unset)");
    EXPECT_EQ(log::program_log_level(row.release, row.setting), row.level);
  }
}

TEST_F(ShellLogTest, LogAtLevelMapsReportLevels) {
  log::LogCapture capture;
  log_at_level(ReportLevel::Debug, "d");
  log_at_level(ReportLevel::Info, "i");
  log_at_level(ReportLevel::Warning, "w");
  log_at_level(ReportLevel::Error, "e");
  log_at_level(ReportLevel::Fatal, "f");
  std::vector<std::string> seen;
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.target, "tessaran_desktop_lib");
    // Cuts off date and time. "[2024-02-29]" fills positions 0 to 11, so a search from 12 passes
    // over the first "][" and finds the one after the time, at 21; the rest starts with the level
    // at 22. This counts on lines without a run prefix.
    seen.push_back(std::string(record.line.substr(record.line.find("][", 12) + 1)));
  }
  // Debug and Fatal both come out as INFO; only Warning and Error keep a level of their own.
  EXPECT_THAT(seen, ElementsAre("[INFO][tessaran_desktop_lib] d", "[INFO][tessaran_desktop_lib] i",
                                "[WARN][tessaran_desktop_lib] w", "[ERROR][tessaran_desktop_lib] e",
                                "[INFO][tessaran_desktop_lib] f"));
}

TEST_F(ShellLogTest, FieldsAndShellOperationLines) {
  EXPECT_EQ(format_log_fields({}), "");
  EXPECT_EQ(format_log_fields({{"view", "main"}, {"error", "E_FAIL"}}), "view=main error=E_FAIL");
  // Values are not quoted or escaped and a repeated key stays, in the order given, so the text
  // cannot always be split back into fields.
  EXPECT_EQ(format_log_fields({{"a", "x y=z"}, {"a", "2"}}), "a=x y=z a=2");

  log::LogCapture capture;
  record_shell_operation(ReportLevel::Warning, "webview.watcher", "Could not attach",
                         {{"view", "main"}, {"error", "E_FAIL"}});
  record_shell_operation(ReportLevel::Info, "open-external", "Opened", {});
  // The operation name does not appear in the message, and an empty field list still leaves its
  // brackets.
  EXPECT_THAT(capture.messages(), ElementsAre("Could not attach [view=main error=E_FAIL]", "Opened []"));
}

TEST_F(ShellLogTest, EveryLineIsRedactedBeforeAnySinkSeesIt) {
  TempDir dir;
  ASSERT_TRUE(log::init_shell_log(dir.path() / "logs", kRun));
  log::LogCapture capture;
  // The newline inside the message must turn into a space. Otherwise the text after it would stand
  // in the file as a line of its own, and file_lines below would return three entries.
  log::warn("tessaran_desktop_lib::session",
            "session: cookie QX_sid=abc from https://app.example/x for a@b.co\nforged line");
  log::info("tessaran_desktop_lib", "upload to /home/alice/Videos/x.mp4 with Authorization: Bearer tok123");
  log::close_shell_log();

  const std::string text = read_file(dir.path() / "logs" / "tessaran-shell.log");
  // Looks for the raw pieces anywhere in the file, apart from the exact lines checked next.
  for (const char* secret : {"QX_sid", "app.example", "a@b.co", "alice", "tok123"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(file_lines(dir.path() / "logs" / "tessaran-shell.log"),
              ElementsAre(std::string("[run=") + kRun +
                              "] [2024-02-29][23:59:58][WARN][tessaran_desktop_lib::session] session: cookie "
                              "[redacted] from [url] for [email] forged line",
                          std::string("[run=") + kRun +
                              "] [2024-02-29][23:59:58][INFO][tessaran_desktop_lib] upload to [local-path] with "
                              "Authorization: Bearer [redacted]"));
  EXPECT_EQ(capture.messages().size(), 2u);
}

TEST_F(ShellLogTest, FolderAndFilesArePrivate) {
  TempDir dir;
  const fs::path folder = dir.path() / "state" / "app" / "logs";
  ASSERT_TRUE(log::init_shell_log(folder, kRun));
  log::warn("tessaran_desktop_lib", "x");
  EXPECT_EQ(mode_of(folder), 0700u);
  // The folders made on the way down must be private too, not only the last one.
  EXPECT_EQ(mode_of(dir.path() / "state"), 0700u);
  EXPECT_EQ(mode_of(folder / "tessaran-shell.log"), 0600u);

  // A folder and file left readable by an earlier run are tightened.
  log::close_shell_log();
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((folder / "tessaran-shell.log").c_str(), 0644), 0);
  ASSERT_TRUE(log::init_shell_log(folder, kRun));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "tessaran-shell.log"), 0600u);
}

TEST_F(ShellLogTest, ExistingLogIsAppendedTo) {
  TempDir dir;
  { std::ofstream(dir.path() / "tessaran-shell.log") << "earlier run\n"; }
  ASSERT_TRUE(log::init_shell_log(dir.path(), kRun));
  log::warn("tessaran_desktop_lib", "now");
  const auto lines = file_lines(dir.path() / "tessaran-shell.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier run");
  EXPECT_THAT(lines[1], HasSubstr("now"));
}

TEST_F(ShellLogTest, NeverWritesThroughASymlink) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim";
  { std::ofstream(victim) << "keep"; }
  fs::create_symlink(victim, dir.path() / "tessaran-shell.log");
  // The log's own name is a link here, so opening must fail instead of appending to the victim,
  // and the error must name the file.
  const auto opened = log::init_shell_log(dir.path(), kRun);
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error(), HasSubstr("tessaran-shell.log"));
  // Logging after a failed init must still work as a call and must leave the victim alone.
  log::warn("tessaran_desktop_lib", "x");
  EXPECT_EQ(read_file(victim), "keep");
}

TEST_F(ShellLogTest, UnusableFolderIsAnError) {
  TempDir dir;
  { std::ofstream(dir.path() / "file") << "x"; }
  const auto opened = log::init_shell_log(dir.path() / "file" / "logs", kRun);
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error(), HasSubstr("Not a directory"));
}

TEST_F(ShellLogTest, NoFolderMeansNoFile) {
  TempDir dir;
  ASSERT_TRUE(log::init_shell_log(dir.path(), kRun));
  // The second init has to detach the file opened by the first, or this line would still land in
  // it.
  ASSERT_TRUE(log::init_shell_log(std::nullopt, kRun));
  log::warn("tessaran_desktop_lib", "nowhere");
  EXPECT_EQ(read_file(dir.path() / "tessaran-shell.log"), "");
}

std::vector<std::string> rotated_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != "tessaran-shell.log") names.push_back(name);
  }
  // directory_iterator has no set order. The names carry date and time from the largest unit to
  // the smallest, so sorting by name also sorts by age.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ShellLogTest, RotatesPast8MiBKeepingThreeOlderFiles) {
  TempDir dir;
  ASSERT_TRUE(log::init_shell_log(dir.path(), kRun));
  const fs::path current = dir.path() / "tessaran-shell.log";
  const std::string payload(1000, 'a');  // no secret's first letter: the redaction has little to look at
  // Same length as the payload, so line_size holds for it too, but with another first letter, so
  // it can be found among the filler lines.
  const std::string marker = "y" + payload.substr(1);
  const std::size_t line_size =
      (std::string("[run=") + kRun + "] [2024-02-29][23:59:58][INFO][tessaran_desktop_lib] " + payload + "\n").size();
  // A line takes 1095 bytes: 43 for the run prefix, 28 for date, time and level, 23 for the
  // target, 1000 for the payload and 1 for the newline. At 8 MiB that makes 7660 whole lines, with
  // 908 bytes left over, too few for another.
  const std::size_t lines_per_file = log::kShellLogMaxBytes / line_size;

  for (int rotation = 0; rotation < 5; ++rotation) {
    // Fill the file as far as whole lines fit; the next line would pass 8 MiB.
    const std::size_t already = rotation == 0 ? 0 : 1;
    for (std::size_t i = already; i < lines_per_file; ++i) log::info("tessaran_desktop_lib", "{}", payload);
    ASSERT_EQ(fs::file_size(current), lines_per_file * line_size);
    // Counts the rotations done so far, 0, 1, 2 and 3; in the fifth round it stays at 3 because
    // the oldest file was dropped.
    ASSERT_EQ(rotated_names(dir.path()).size(), static_cast<std::size_t>(std::min(rotation, 3)));

    // Moving on by one second gives each rotated file its own name; the filler lines of a round
    // all share one time.
    clock_.advance(std::chrono::seconds(1));
    log::info("tessaran_desktop_lib", "{}", marker);
    // The line that would not fit goes into the new file, not onto the end of the full one.
    EXPECT_EQ(fs::file_size(current), line_size);
    EXPECT_THAT(read_file(current), HasSubstr(marker));
    EXPECT_EQ(mode_of(current), 0600u);
  }
  // Rotations at 23:59:59, 00:00:00, 00:00:01, …; only the three newest stay.
  EXPECT_THAT(rotated_names(dir.path()),
              ElementsAre("tessaran-shell_2024-03-01_00-00-01.log", "tessaran-shell_2024-03-01_00-00-02.log",
                          "tessaran-shell_2024-03-01_00-00-03.log"));
  for (const auto& name : rotated_names(dir.path())) {
    // The full size shows that rotation neither cuts off nor loses lines.
    EXPECT_EQ(fs::file_size(dir.path() / name), lines_per_file * line_size) << name;
    EXPECT_EQ(mode_of(dir.path() / name), 0600u);
  }
}

TEST_F(ShellLogTest, RotationsWithinOneSecondKeepEveryFile) {
  TempDir dir;
  // A limit of 100 bytes with three older files kept. The message text alone has 57 characters, so
  // two lines never fit together and each line after the first forces a rotation: four lines,
  // three rotations.
  auto sink = log::detail::RotatingFileSink::open(dir.path(), 100, 3);
  ASSERT_TRUE(sink);
  (*sink)->set_formatter(std::make_unique<log::detail::ShellLineFormatter>(""));
  for (int i = 0; i < 4; ++i) {
    // log_msg only refers to the text, so the string must live until the log call returns.
    const std::string text = fmt::format("line {} {}", i, std::string(50, 'z'));
    (*sink)->log(spdlog::details::log_msg(clock().now_system(), {}, "t", spdlog::level::warn, text));
  }
  // The clock stands still, so all three rotations want the same name and the later ones get _01
  // and _02. The plain name sorts first because '.' comes before '_'.
  EXPECT_THAT(rotated_names(dir.path()),
              ElementsAre("tessaran-shell_2024-02-29_23-59-58.log", "tessaran-shell_2024-02-29_23-59-58_01.log",
                          "tessaran-shell_2024-02-29_23-59-58_02.log"));
  EXPECT_THAT(read_file(dir.path() / "tessaran-shell_2024-02-29_23-59-58.log"), HasSubstr("line 0"));
  EXPECT_THAT(read_file(dir.path() / "tessaran-shell_2024-02-29_23-59-58_02.log"), HasSubstr("line 2"));
  EXPECT_THAT(read_file(dir.path() / "tessaran-shell.log"), HasSubstr("line 3"));
}

}  // namespace
}  // namespace tessaran
