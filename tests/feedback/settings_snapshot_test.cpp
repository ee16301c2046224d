// The shell settings snapshot: limits, the byte-exact file, the reset generation
// and the load rules, on real files; and both commands through the command table.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../app/program_fixture.h"
#include "app/run.h"
#include "base/log/log_capture.h"
#include "fake_clock.h"
#include "feedback/delivery.h"
#include "feedback/settings_snapshot.h"
#include "feedback_fixture.h"
#include "temp_home.h"

namespace tessaran::feedback {
namespace {

using ::testing::HasSubstr;
using namespace testing_support;
namespace stdfs = std::filesystem;

// Exercises a store that keeps the page's settings in one JSON file. A save checks the limits,
// writes a temporary file with sorted keys and renames it into place; a load accepts only the
// expected form and returns it rewritten in that same compact form. A process-wide generation
// counter links saves to resets, so a save that carries an older number writes nothing and gets
// the current number back. The fixture sets that counter to 0 and fixes the clock, which makes
// savedAtMs predictable. The last test reaches the same functions through the page's commands.
struct Snapshot {
  testing::TempHome home;
  testing::FakeClock fake{Clock::SystemTime(std::chrono::milliseconds(1'700'000'000'123))};
  stdfs::path path = home.root() / "data" / "shell-settings-snapshot.json";
  Snapshot() {
    // Each test starts in a run without resets.
    std::lock_guard lock(settings_snapshot_lock());
    // The counter outlives each test. If the reset test left it at 2, a later save that passes 0
    // would be dropped instead of written.
    settings_snapshot_generation().store(0);
  }
};

// Keys are k00, k01 and so on, so up to 100 entries their byte order equals their number order.
SnapshotValues entries(std::size_t count, std::size_t value_bytes = 1) {
  SnapshotValues values;
  for (std::size_t i = 0; i < count; ++i) values[fmt::format("k{:02}", i)] = std::string(value_bytes, 'v');
  return values;
}

TEST(SettingsSnapshot, LimitsPassAtTheBoundAndFailJustAboveWithTheirTexts) {
  EXPECT_EQ(check_settings_snapshot_limits(entries(32)), std::nullopt);
  // Both sizes sit exactly on their limits: 128 bytes for a key and 128 * 1024 = 131072 bytes for
  // a value.
  EXPECT_EQ(check_settings_snapshot_limits({{std::string(128, 'k'), std::string(131072, 'v')}}), std::nullopt);
  EXPECT_EQ(check_settings_snapshot_limits(entries(33)), "The settings snapshot carries 33 entries; the limit is 32");
  EXPECT_EQ(check_settings_snapshot_limits({{std::string(129, 'k'), "v"}}),
            "A settings snapshot key is 129 bytes; the limit is 128");
  std::string wide;
  // 43 characters of three bytes make 129 bytes. The key is refused, so the limit counts bytes and
  // not characters.
  for (int i = 0; i < 43; ++i) wide += "\xe2\x82\xac";  // 43 three-byte characters
  EXPECT_EQ(check_settings_snapshot_limits({{wide, "v"}}), "A settings snapshot key is 129 bytes; the limit is 128");
  // A value that is too long is reported with its key, while a key that is too long is reported
  // only by its size.
  EXPECT_EQ(check_settings_snapshot_limits({{"theme", std::string(131073, 'v')}}),
            "The settings snapshot entry \"theme\" is 131073 bytes; the limit is 131072");
  // The count is checked first; then the first offending key in byte order decides.
  auto many = entries(33);
  // This makes 34 entries, one of them with a 200-byte key. Both limits are broken, and the
  // message is the one about the count.
  many[std::string(200, 'z')] = "v";
  EXPECT_THAT(*check_settings_snapshot_limits(many), HasSubstr("carries 34 entries"));
  // The key with a 201-byte name sorts before "b", so it is reported although "b" is listed first
  // and its value is also too long.
  EXPECT_EQ(check_settings_snapshot_limits({{"b", std::string(131073, 'v')}, {"a" + std::string(200, 'k'), "v"}}),
            "A settings snapshot key is 201 bytes; the limit is 128");
}

TEST(SettingsSnapshot, SavesACompactSortedFileAndLoadsItBack) {
  Snapshot snapshot;
  // The values cover quotes, a line break, a control character, a backslash, an empty text and a
  // non-ASCII letter. "Theme" comes first in the file because capitals sort before small letters
  // in byte order.
  auto saved = save_settings_snapshot(snapshot.path,
                                      {{"zoom", "1.25"}, {"Theme", "dark \"x\"\n"}, {"a", ""}, {"c", "\x01\t\\é"}}, 0);
  ASSERT_TRUE(saved) << saved.error();
  // A save answers with the current generation, which is still 0 because no reset has happened.
  EXPECT_EQ(*saved, 0u);
  const std::string file = read_file(snapshot.path);
  EXPECT_EQ(
      file,
      R"({"version":1,"savedAtMs":1700000000123,"values":{"Theme":"dark \"x\"\n","a":"","c":"\u0001\t\\é","zoom":"1.25"}})");
  struct stat info {};
  ASSERT_EQ(::stat(snapshot.path.c_str(), &info), 0);
  // The mask removes the file type bits. What remains allows reading and writing by the owner and
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto loaded = load_settings_snapshot(snapshot.path);
  // The result has two layers: the outer one tells a read error from success, the inner one is
  // empty when there is no usable snapshot. The double dereference below unwraps both.
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, file);

  // An empty object, and the limits themselves.
  ASSERT_TRUE(save_settings_snapshot(snapshot.path, {}, 0));
  EXPECT_EQ(**load_settings_snapshot(snapshot.path), R"({"version":1,"savedAtMs":1700000000123,"values":{}})");
  // 32 values of 131072 bytes are 4 MiB in total, and both save and load accept them, so the
  // single limits can be used up together.
  ASSERT_TRUE(save_settings_snapshot(snapshot.path, entries(32, 131072), 0));
  // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of 4 MiB.
  EXPECT_TRUE(**load_settings_snapshot(snapshot.path) == read_file(snapshot.path));
  // Over a limit: refused, the file unchanged; a leftover temp file does not block a save.
  const std::string before = read_file(snapshot.path);
  EXPECT_FALSE(save_settings_snapshot(snapshot.path, entries(33), 0));
  EXPECT_EQ(read_file(snapshot.path), before);
  // The save uses this same temporary name, so it overwrites the leftover and the rename then
  // takes it away.
  write_file(snapshot.path.string() + ".tmp", "partial");
  EXPECT_TRUE(save_settings_snapshot(snapshot.path, {{"k", "v"}}, 0));
  EXPECT_FALSE(stdfs::exists(snapshot.path.string() + ".tmp"));
}

TEST(SettingsSnapshot, AResetDropsQueuedSavesUntilThePageLearnsTheNewGeneration) {
  Snapshot snapshot;
  ASSERT_EQ(*save_settings_snapshot(snapshot.path, {{"k", "old"}}, 0), 0u);
  // The reset removes the file and raises the generation from 0 to 1.
  ASSERT_TRUE(discard_settings_snapshot(snapshot.path));
  EXPECT_FALSE(stdfs::exists(snapshot.path));
  log::LogCapture capture;
  // A dropped save is a success and not an error. Its answer of 1 is how the page learns the
  // number it has to send next.
  auto dropped = save_settings_snapshot(snapshot.path, {{"k", "stale"}}, 0);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, 1u);
  EXPECT_FALSE(stdfs::exists(snapshot.path));
  EXPECT_THAT(capture.messages(),
              ::testing::Contains("shell-settings: dropped an export from generation 0 (now 1); a reset happened "
                                  "while it was queued"));
  EXPECT_EQ(*save_settings_snapshot(snapshot.path, {{"k", "new"}}, 1), 1u);
  EXPECT_THAT(read_file(snapshot.path), HasSubstr(R"("k":"new")"));
  // A reset without a folder still advances the generation.
  EXPECT_EQ(discard_settings_snapshot(shell_settings_snapshot_path(tl::unexpected(std::string("no home")))).error(),
            "Could not resolve the app data directory: no home");
  // The first reset made it 1 and the second 2, although the second had no path and returned an
  // error.
  EXPECT_EQ(settings_snapshot_generation().load(), 2u);
}

TEST(SettingsSnapshot, LoadAnswersNullForEveryUnusableFileAndLeavesItInPlace) {
  Snapshot snapshot;
  // A missing file is a normal state, so the answer is an empty value and not an error.
  EXPECT_EQ(*load_settings_snapshot(snapshot.path), std::nullopt);
  stdfs::create_directories(snapshot.path.parent_path());
  struct Case {
    std::string text;
    std::optional<std::string> loaded;
  };
  // The keys stand in reverse order, which lets the accepted case below show that loading sorts
  // them.
  const std::string good = R"({"version":1,"savedAtMs":5,"values":{"b":"2","a":"1"}})";
  // Refused are another version, trailing text, a repeated top-level key, 1.0 for the version, a
  // negative time, missing values, a value that is no string and one a byte too long. Accepted are
  // surrounding white space, an unknown key, which is left out of the result, and a repeated key
  // inside values, where the last one wins: a becomes "2".
  for (const Case& c : {
           Case{R"({"version":2,"savedAtMs":5,"values":{}})", std::nullopt},
           Case{good + " x", std::nullopt},
           Case{R"({"version":1,"version":1,"savedAtMs":5,"values":{}})", std::nullopt},
           Case{R"({"version":1.0,"savedAtMs":5,"values":{}})", std::nullopt},
           Case{R"({"version":1,"savedAtMs":-5,"values":{}})", std::nullopt},
           Case{R"({"version":1,"savedAtMs":5})", std::nullopt},
           Case{R"({"version":1,"savedAtMs":5,"values":{"a":1}})", std::nullopt},
           Case{R"({"version":1,"savedAtMs":5,"values":{"a":")" + std::string(131073, 'v') + R"("}})", std::nullopt},
           Case{" " + good + "\n", R"({"version":1,"savedAtMs":5,"values":{"a":"1","b":"2"}})"},
           Case{R"({"other":true,"version":1,"savedAtMs":5,"values":{}})",
                R"({"version":1,"savedAtMs":5,"values":{}})"},
           Case{R"({"version":1,"savedAtMs":5,"values":{"a":"1","a":"2"}})",
                R"({"version":1,"savedAtMs":5,"values":{"a":"2"}})"},
       }) {
    write_file(snapshot.path, c.text);
    auto loaded = load_settings_snapshot(snapshot.path);
    // One case is over 131072 bytes long, so failure output shows only the first 80 bytes.
    ASSERT_TRUE(loaded) << c.text.substr(0, 80);
    EXPECT_EQ(*loaded, c.loaded) << c.text.substr(0, 80);
    // Loading changes nothing on disk, neither for a refused file nor for one whose result is
    // rewritten.
    EXPECT_EQ(read_file(snapshot.path), c.text);
  }
  // A read failure other than a missing file is an error.
  stdfs::remove(snapshot.path);
  // A directory under the file's name exists but cannot be read as a file, so this is a read error
  // and not a missing snapshot.
  stdfs::create_directories(snapshot.path);
  log::LogCapture capture;
  auto unreadable = load_settings_snapshot(snapshot.path);
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error(), ::testing::StartsWith("Could not read the settings snapshot: "));
  EXPECT_THAT(capture.messages().back(), HasSubstr("; retrying next launch"));
  // A rename onto a folder fails and removes the temporary file.
  stdfs::create_directories(snapshot.path / "inside");
  // The temporary file is written beside the target before the rename fails, so the save has to
  // remove it again.
  auto blocked = save_settings_snapshot(snapshot.path, {{"k", "v"}}, 0);
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error(), ::testing::StartsWith("Could not save the settings snapshot: "));
  EXPECT_FALSE(stdfs::exists(snapshot.path.string() + ".tmp"));
}

TEST(SettingsSnapshot, CommandsDecodeTheirArgumentsAndAnswerThePage) {
  {
    // This test does not use the fixture and resets the counter itself. The inner scope gives the
    // lock back before the application starts, so it is not held while the commands run.
    std::lock_guard lock(settings_snapshot_lock());
    settings_snapshot_generation().store(0);
  }
  // Setup starts the outbox thread; on the fake clock its first delay passes at once.
  testing::FakeClock fake;
  app::testing_support::Program program;
  bool checked = false;
  app::run_app(program.options({}, [&](framework::App& app, app::testing_support::HeadlessPlatform& desktop) {
    // An absent snapshot reaches the page as JSON null.
    EXPECT_EQ(desktop.call("main", "load_shell_settings_snapshot").json_text, "null");
    // No generation is given, and the save is still accepted. The answer is the current generation
    // as JSON text.
    auto saved = desktop.call("main", "save_shell_settings_snapshot", {{"values", {{"b", "2"}, {"a", "1"}}}});
    EXPECT_TRUE(saved.ok);
    EXPECT_EQ(saved.json_text, "0");
    auto loaded = desktop.call("main", "load_shell_settings_snapshot");
    EXPECT_THAT(loaded.json_text, HasSubstr(R"("values":{"a":"1","b":"2"}})"));
    // The start of the text is checked without the time, so the test does not depend on the
    // clock's value.
    EXPECT_EQ(loaded.json_text.rfind(R"({"version":1,"savedAtMs":)", 0), 0u);
    // In turn: a value that is no string, values that are no object, no values at all, a negative
    // generation and a fractional one.
    for (const auto& bad :
         {framework::Json{{"values", {{"a", 1}}}}, framework::Json{{"values", "x"}}, framework::Json::object(),
          framework::Json{{"values", framework::Json::object()}, {"generation", -1}},
          framework::Json{{"values", framework::Json::object()}, {"generation", 1.5}}}) {
      auto refused = desktop.call("main", "save_shell_settings_snapshot", bad);
      EXPECT_FALSE(refused.ok) << bad.dump();
      // Each refusal has to name the command, which tells the page which call failed.
      EXPECT_THAT(refused.json_text, HasSubstr("save_shell_settings_snapshot")) << bad.dump();
    }
    EXPECT_THAT(loaded.json_text, HasSubstr(R"("a":"1")"));
    checked = true;
    app.exit(0);
  }));
  EXPECT_TRUE(checked);
  EXPECT_TRUE(stdfs::exists(program.app_data() / "shell-settings-snapshot.json"));
  // The thread may still be running after the application ends, so the test waits for it before
  // the fake clock and the program's folders are destroyed.
  EXPECT_TRUE(wait_until([] { return !feedback::feedback_outbox_thread_running(); }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace tessaran::feedback
