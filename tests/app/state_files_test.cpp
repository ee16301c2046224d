/*
 * Checks how stored files become the state the app starts with, and what is logged when one is
 * missing, malformed or unreadable. Most tests write JSON into a temporary folder, run
 * read_state_files over it through load(), and compare the loaded values and the captured
 * warnings. The fallback depends on the file: malformed download settings become defaults with a
 * warning, unreadable ones leave that state unset, refused notification preferences are dropped
 * silently, and the two onboarding files fall back separately. Table rows share one folder and one
 * log capture, so each row must reset what the previous one left. The sign-out marker needs no
 * folder and is checked as text against a fixed time.
 */
#include "app/state_files.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/faulty.h"
#include "base/log/log_capture.h"
#include "temp_home.h"

namespace tessaran::app {
namespace {

using namespace downloads;
using namespace notifications;
using namespace onboarding;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Names all four kinds, so a row using it is accepted or refused because of some other field.
constexpr const char* kTypes =
    R"({"image":{"notifyAll":false,"sound":"system"},"video":{"notifyAll":true,"sound":"chime"},)"
    R"("audio":{"notifyAll":false,"sound":"none"},"other":{"notifyAll":false,"sound":"error"}})";

// The arguments are pasted in as raw JSON. extra lands directly after the types object and so must
// bring its own leading comma, as in ,"x":1.
std::string preferences_with(std::string_view volume, std::string_view types, std::string_view extra = "") {
  return fmt::format(R"({{"completed":true,"failed":false,"soundEnabled":true,"volume":{},"types":{}{}}})", volume,
                     types, extra);
}

class StateFiles : public ::testing::Test {
 protected:
  // Replaces any earlier file of that name. The temporary stream closes at the end of the
  // statement, so the text is complete before load() reads it, and binary mode keeps bytes such as
  // \xff unchanged.
  void write(std::string_view name, std::string_view text) {
    std::ofstream(dir_.path() / name, std::ios::binary) << text;
  }
  // The download settings are given by their full path, while the other files are looked up by
  // name in the folder.
  LoadedStateFiles load() { return read_state_files(dir_.path() / "download-settings.json", dir_.path()); }
  // Returns Warn messages in the order they were logged. Records of other levels are left out, so
  // an empty result does not mean that nothing was logged.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& record : capture_.records()) {
      if (record.level == log::Level::Warn) out.push_back(record.message);
    }
    return out;
  }
  testing::TempDir dir_;
  log::LogCapture capture_;
};

TEST_F(StateFiles, FirstRunWithoutFiles) {
  auto loaded = load();
  ASSERT_TRUE(loaded.downloads);
  // A missing file asks each time; a file that exists but lacks askEachTime gives false, as the
  // version 2 row of the table below shows.
  EXPECT_TRUE(loaded.downloads->ask_each_time);
  EXPECT_FALSE(loaded.downloads->directory);
  EXPECT_FALSE(loaded.notifications);  // the registered defaults stay
  ASSERT_TRUE(loaded.onboarding);
  EXPECT_EQ(*loaded.onboarding, onboarding::OnboardingStateValue{});
  EXPECT_THAT(warnings(), IsEmpty());
}

TEST_F(StateFiles, UnresolvedFolderKeepsEveryStateQuietly) {
  // Each failed result stands for a folder that could not be resolved. Even onboarding then stays
  // unset, unlike on a first run, where a known folder without files gives the default value.
  auto loaded = read_state_files(fail("no folder"), fail("no folder"));
  EXPECT_FALSE(loaded.downloads);
  EXPECT_FALSE(loaded.notifications);
  EXPECT_FALSE(loaded.onboarding);
  EXPECT_THAT(warnings(), IsEmpty());
}

// Until the shell page runs, the stored "Keep running after closing" decides what closing
// the main window does; without one it is the page's default, off.
TEST_F(StateFiles, KeepRunningInTrayFollowsTheStoredShellSetting) {
  // Settings are stored as strings inside values, so the rows carry "true" in quotes and not a
  // JSON boolean.
  const auto snapshot = [](std::string_view values) {
    return fmt::format(R"({{"version":1,"savedAtMs":5,"values":{{{}}}}})", values);
  };
  const struct {
    const char* name;
    std::optional<std::string> text;  // nothing: no snapshot file
    bool expected;
  } cases[] = {
      {"no snapshot", std::nullopt, false},
      {"stored on", snapshot(R"("tessaran.desktop.keep-running-in-tray":"true")"), true},
      {"stored off", snapshot(R"("tessaran.desktop.keep-running-in-tray":"false")"), false},
      {"other settings only", snapshot(R"("tessaran.desktop.theme":"dark")"), false},
      {"not a snapshot", std::string("{\"values\":"), false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Clears the previous row's snapshot, so a row without text really runs without a file.
    // Removing a file that does not exist is not an error.
    std::filesystem::remove(dir_.path() / "shell-settings-snapshot.json");
    if (test.text) write("shell-settings-snapshot.json", *test.text);
    // The result must hold a value even when it is false: a missing or cut-off snapshot gives a
    // definite off, not an unset optional.
    EXPECT_EQ(load().keep_running_in_tray, std::optional<bool>(test.expected));
  }
}

// The windows built before the shell page runs show the theme it stored; anything else
// keeps the page's default.
TEST_F(StateFiles, ThemeFollowsTheStoredShellSetting) {
  const struct {
    const char* stored;  // nothing: no snapshot file
    std::optional<std::string> expected;
  } cases[] = {
      {nullptr, std::nullopt}, {"light", "light"},       {"dark", "dark"},
      {"system", "system"},    {"purple", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.stored ? test.stored : "no snapshot");
    std::filesystem::remove(dir_.path() / "shell-settings-snapshot.json");
    // A null pointer writes no file, while "" writes a snapshot whose theme is empty. Both end
    // without a theme, but by different ways.
    if (test.stored) {
      write("shell-settings-snapshot.json",
            fmt::format(R"({{"version":1,"savedAtMs":5,"values":{{"tessaran.desktop.theme":"{}"}}}})", test.stored));
    }
    EXPECT_EQ(load().theme, test.expected);
  }
}

TEST_F(StateFiles, DownloadSettingsTable) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<downloads::DownloadSettings> expected;  // nothing: the state is kept
    std::string warning;                                  // a part of the one warning, or empty for none
  };
  using P = std::filesystem::path;
  // Blanks are treated differently by field. directory is trimmed, and one made only of blanks,
  // U+3000 included, counts as none. Entries of previousDirectories keep their blanks: of the
  // seven given, " " is skipped, "/a", "/b ", "/c", "/d" and "/e" fill the five places, and "/f"
  // is dropped. Unknown keys are ignored, but a null list or a repeated key discards the whole
  // file in favour of the defaults. Bytes that are not UTF-8 count as a failed read, so the state
  // stays unset.
  const std::vector<Case> cases = {
      {"white space only", "  \n", downloads::DownloadSettings{},
       "download-settings.json is unreadable (EOF while parsing"},
      {"version 2 with blanks around the folder", R"({"version":2,"directory":"  /home/u/Downloads  "})",
       downloads::DownloadSettings{P("/home/u/Downloads"), {}, {}, false},
       "declares schema version 2 but this build understands 1; reading what it can"},
      {"blank folders are none", R"({"directory":" \u3000 ","lastAskDirectory":"","askEachTime":true})",
       downloads::DownloadSettings{{}, {}, {}, true}, ""},
      {"previous: blanks skipped, five kept untrimmed",
       R"({"previousDirectories":["/a"," ","/b ","/c","/d","/e","/f"],"unknown":1})",
       downloads::DownloadSettings{{}, {P("/a"), P("/b "), P("/c"), P("/d"), P("/e")}, {}, false}, ""},
      {"null previous directories", R"({"previousDirectories":null})", downloads::DownloadSettings{}, "is unreadable"},
      {"key twice", R"({"askEachTime":true,"askEachTime":false})", downloads::DownloadSettings{}, "duplicate field"},
      {"not UTF-8", "{\"directory\":\"\xff\"}", std::nullopt, "downloads: could not read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records pile up over the fixture's lifetime; without this, a row would also see the warnings
    // of the rows before it.
    capture_.clear();
    write("download-settings.json", c.text);
    auto loaded = load();
    EXPECT_EQ(loaded.downloads, c.expected);
    if (c.warning.empty()) {
      EXPECT_THAT(warnings(), IsEmpty());
    } else {
      // Demands exactly one warning. Only a part of it is compared, since some messages go on with
      // details the row does not spell out.
      EXPECT_THAT(warnings(), ElementsAre(HasSubstr(c.warning)));
    }
  }
}

TEST_F(StateFiles, NotificationPreferencesTable) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Validation is all or nothing: one bad field refuses the whole file. 101 fits in eight bits but
  // is too loud, while 256 does not fit and would wrap to 0 if it were cut down.
  const std::vector<Case> cases = {
      {"valid", preferences_with("55", kTypes), true},
      {"volume 101", preferences_with("101", kTypes), false},
      {"volume 256", preferences_with("256", kTypes), false},
      {"types without other",
       preferences_with(
           "5",
           R"({"image":{"notifyAll":false,"sound":"system"},"video":{"notifyAll":false,"sound":"system"},"audio":{"notifyAll":false,"sound":"system"}})"),
       false},
      {"extra key", preferences_with("5", kTypes, R"(,"x":1)"), false},
      {"unknown kind",
       preferences_with("5",
                        R"({"image":{"notifyAll":false,"sound":"system"},"gif":{"notifyAll":false,"sound":"system"}})"),
       false},
      {"unknown sound", preferences_with("5", R"({"image":{"notifyAll":false,"sound":"ding"}})"), false},
      {"type with extra key", preferences_with("5", R"({"image":{"notifyAll":false,"sound":"system","x":1}})"), false},
      {"boolean as text", R"({"completed":"true","failed":false,"soundEnabled":true,"volume":5,"types":{}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    write("notification-settings.json", c.text);
    auto loaded = load();
    EXPECT_EQ(loaded.notifications.has_value(), c.accepted);
    // A refused file is not reported as a warning either; the unset optional is the only sign of
    // it here.
    EXPECT_THAT(warnings(), IsEmpty());
  }

  // A kind named twice: the later entry counts.
  auto twice = notifications::load_notification_preferences(preferences_with(
      "5", R"({"image":{"notifyAll":false,"sound":"system"},"video":{"notifyAll":false,"sound":"bloom"},)"
           R"("audio":{"notifyAll":false,"sound":"system"},"other":{"notifyAll":false,"sound":"system"},)"
           R"("video":{"notifyAll":true,"sound":"scan"}})"));
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_TRUE(notifications::validate_notification_preferences(*twice));
  // The first video entry was false with bloom, so both fields must come from the second one.
  // Download settings, by contrast, refuse a repeated key.
  EXPECT_EQ(twice->types.at(NotificationKind::Video),
            (notifications::TypePreference{true, notifications::NotificationSound::Scan}));
  EXPECT_EQ(twice->volume, 5);
  EXPECT_FALSE(twice->failed);
}

TEST_F(StateFiles, OnboardingTable) {
  struct Case {
    const char* name;
    std::optional<std::string> status;
    std::optional<std::string> checklist;
    // Combines both files: the checklist and the progress (import, then downloads) come from
    // onboarding-checklist.json, and the last flag, completed, from onboarding.json.
    OnboardingStateValue expected;
    std::vector<std::string> warnings;
  };
  using I = ChecklistItem;
  // The checklist file is read more leniently than the status file: an extra key is accepted there
  // but refused in onboarding.json. Unknown item names are skipped and repeats kept, so sync,
  // travel, sync gives Sync twice. An item of the wrong type or a missing items list still
  // discards that file, without touching the status from the other one.
  const std::vector<Case> cases = {
      {"completed and a checklist",
       R"({"completed":true})",
       R"({"checklist":{"items":["sync","travel","sync"]},"extra":1})",
       {onboarding::FrozenChecklist{{I::Sync, I::Sync}, false, false}, {}, true},
       {}},
      {"status with an extra key",
       R"({"completed":true,"x":1})",
       std::nullopt,
       {},
       {"onboarding: could not parse onboarding.json, using the default: unknown field `x`"}},
      {"null checklist and partial progress",
       std::nullopt,
       R"({"checklist":null,"progress":{"import":true}})",
       {{}, {true, false}, false},
       {}},
      {"an item that is a number keeps the status",
       R"({"completed":true})",
       R"({"checklist":{"items":[1]}})",
       {{}, {}, true},
       {"onboarding: could not parse onboarding-checklist.json, using the default: invalid type"}},
      {"items missing",
       std::nullopt,
       R"({"checklist":{"folded":true}})",
       {},
       {"onboarding: could not parse onboarding-checklist.json, using the default: missing field `items`"}},
      {"folded and dismissed",
       std::nullopt,
       R"({"checklist":{"items":["notifications"],"folded":true,"dismissed":true},"progress":{"downloads":true}})",
       {FrozenChecklist{{I::Notifications}, true, true}, {false, true}, false},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    // A row without text means the file is absent, so leftovers of the previous row have to go
    // first.
    std::filesystem::remove(dir_.path() / "onboarding.json");
    std::filesystem::remove(dir_.path() / "onboarding-checklist.json");
    if (c.status) write("onboarding.json", *c.status);
    if (c.checklist) write("onboarding-checklist.json", *c.checklist);
    auto loaded = load();
    ASSERT_TRUE(loaded.onboarding);
    EXPECT_EQ(*loaded.onboarding, c.expected);
    auto got = warnings();
    // Stops the test on a mismatch, because the loop below uses the same index for both lists and
    // could run past the end of the shorter one.
    ASSERT_EQ(got.size(), c.warnings.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_THAT(got[i], HasSubstr(c.warnings[i]));
  }
}

TEST_F(StateFiles, UnreadableFilesWarnWithTheSystemText) {
  // Both files hold valid content, so the results below can only come from the failed opens.
  write("onboarding.json", R"({"completed":true})");
  write("download-settings.json", "{}");
  // As a file without read permission does for any user but root.
  fs::FaultyFileSystem files;
  files.add({.op = fs::Op::Open, .error = EACCES, .path = dir_.path() / "onboarding.json"});
  files.add({.op = fs::Op::Open, .error = EACCES, .path = dir_.path() / "download-settings.json"});
  // Calls the reader directly, since load() does not pass the file system that carries the
  // injected errors.
  auto loaded = read_state_files(dir_.path() / "download-settings.json", dir_.path(), files);
  EXPECT_FALSE(loaded.downloads);
  EXPECT_FALSE(loaded.onboarding->completed);
  // Downloads are reported before onboarding. The second text has no HasSubstr and must match in
  // full, including the system's wording for EACCES, which is 13 on Linux.
  EXPECT_THAT(warnings(), ElementsAre(HasSubstr("downloads: could not read "),
                                      "onboarding: could not read onboarding.json, using the default: Permission "
                                      "denied (os error 13)"));
}

TEST_F(StateFiles, FolderInPlaceOfAFileIsAReadErrorNotAMissingFile) {
  // A folder of that name exists but cannot be read as a file. It must therefore warn, whereas a
  // missing file is silent, as on a first run. onboarding-checklist.json stays absent and adds no
  // third warning.
  std::filesystem::create_directory(dir_.path() / "onboarding.json");
  std::filesystem::create_directory(dir_.path() / "download-settings.json");
  auto loaded = load();
  EXPECT_FALSE(loaded.downloads);
  EXPECT_THAT(warnings(), ElementsAre(HasSubstr("downloads: could not read "),
                                      HasSubstr("onboarding: could not read onboarding.json, using the default:")));
}

TEST(SignOutMarker, OnlyAPastSignOutUnderAMinuteAgoIsRestored) {
  const std::int64_t now = 1'700'000'000;
  struct Case {
    std::string text;
    std::optional<std::int64_t> restored;
  };
  // The age has to lie between 0 and 59 seconds: 1699999941 is 59 seconds old and restored,
  // 1699999940 is 60 and is not. Surrounding blanks and one plus sign are accepted.
  // 9223372036854775807 still fits in 64 signed bits and fails as a future time, while the twenty
  // nines do not fit at all.
  const std::vector<Case> cases = {
      {"1699999970", 1699999970},
      {" +1699999970\n", 1699999970},
      {"1700000000", 1700000000},
      {"1699999941", 1699999941},
      {"1699999940", std::nullopt},
      {"1700000030", std::nullopt},  // future
      {"9223372036854775807", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"+-5", std::nullopt},
      {"12abc", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(app::recent_sign_out_from_marker(c.text, now), c.restored);
  }
}

}  // namespace
}  // namespace tessaran::app
