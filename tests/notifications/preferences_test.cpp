// The notification preferences: the strict reader, the compact writer and the file.

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/faulty.h"
#include "notifications/preferences.h"
#include "temp_home.h"

namespace tessaran::notifications {
namespace {

using ::testing::HasSubstr;
namespace stdfs = std::filesystem;

// Checks notification preferences both ways: JSON text decoded into the struct, and the struct
// written as exact bytes. Cases hand text straight to load_notification_preferences, or put it in
// a file under a temporary home and go through read_notification_preferences, which also applies
// the volume limit. The write test then sends a changed struct to disk, reads it back, and repeats
// the write with a refused rename to see which file holds what. Expected texts are compared byte
// for byte, so key order and spacing are part of what is fixed here.
constexpr std::string_view kDefaultJson =
    R"({"completed":true,"failed":true,"soundEnabled":true,"volume":70,"types":{"image":{"notifyAll":false,"sound":"system"},)"
    R"("video":{"notifyAll":false,"sound":"system"},"audio":{"notifyAll":false,"sound":"system"},)"
    R"("other":{"notifyAll":false,"sound":"system"}}})";

// Binary mode keeps the bytes as they are on disk, which the exact comparisons need. A file that
// cannot be opened gives an empty string.
std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of its statement, so the text is complete on disk before
// the caller reads it.
void write_file(const stdfs::path& path, std::string_view text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// `types` with the given entries between the braces, the rest as the defaults.
std::string with_types(std::string_view types, std::string_view volume = "70") {
  // Both arguments are spliced in as raw text, so a case can carry spellings an integer parameter
  // could not, such as 70.0.
  return std::string(R"({"completed":true,"failed":false,"soundEnabled":true,"volume":)") + std::string(volume) +
         R"(,"types":{)" + std::string(types) + "}}";
}
// The image entry is true with chime, unlike the default false with system, so a test can tell a
// value that was read from one that was filled in.
constexpr std::string_view kAllKinds =
    R"("image":{"notifyAll":true,"sound":"chime"},"video":{"notifyAll":false,"sound":"none"},)"
    R"("audio":{"notifyAll":false,"sound":"error"},"other":{"notifyAll":false,"sound":"system"})";

TEST(NotificationPreferences, DefaultsAreWrittenByteForByte) {
  EXPECT_EQ(preferences_json(default_notification_preferences()), kDefaultJson);
  // The same text must also load back to an equal struct, so writer and reader agree on each
  // field.
  auto back = load_notification_preferences(kDefaultJson);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, default_notification_preferences());
}

TEST(NotificationPreferences, FileCases) {
  struct Case {
    std::string name;
    std::string text;
    bool loaded;
  };
  // substr(1) drops the opening brace, so a case can put its own first key in front: "extra key"
  // becomes {"theme":1,"completed":true,... and "repeated key" holds completed twice. The find of
  // "video" cuts the image entry off kAllKinds so that another spelling of it can take its place.
  const std::vector<Case> cases{
      {"volume 100", with_types(kAllKinds, "100"), true},
      {"volume 101", with_types(kAllKinds, "101"), false},
      {"volume 256", with_types(kAllKinds, "256"), false},
      {"volume -1", with_types(kAllKinds, "-1"), false},
      {"volume 70.0", with_types(kAllKinds, "70.0"), false},
      {"no other",
       with_types(R"("image":{"notifyAll":true,"sound":"chime"},"video":{"notifyAll":false,"sound":"none"},)"
                  R"("audio":{"notifyAll":false,"sound":"error"})"),
       false},
      {"text kind", with_types(std::string(kAllKinds) + R"(,"text":{"notifyAll":false,"sound":"none"})"), false},
      {"image twice", with_types(R"("image":{"notifyAll":false,"sound":"bloom"},)" + std::string(kAllKinds)), true},
      {"extra key", R"({"theme":1,)" + with_types(kAllKinds).substr(1), false},
      {"no soundEnabled", R"({"completed":true,"failed":true,"volume":70,"types":{)" + std::string(kAllKinds) + "}}",
       false},
      {"repeated key", R"({"completed":true,)" + with_types(kAllKinds).substr(1), false},
      {"trailing text", with_types(kAllKinds) + "x", false},
      {"trailing whitespace", with_types(kAllKinds) + " \r\n\t", true},
      {"empty", "", false},
      {"byte-order mark", "\xEF\xBB\xBF" + with_types(kAllKinds), false},
      {"array form",
       R"([true,false,true,70,{"image":[true,"chime"],"video":[false,"none"],"audio":[false,"error"],)"
       R"("other":[false,"system"]}])",
       true},
      {"array too short", R"([true,false,true,70])", false},
      {"sound as unit object",
       with_types(R"("image":{"notifyAll":true,"sound":{"chime":null}},)" +
                  std::string(kAllKinds).substr(std::string(kAllKinds).find("\"video\""))),
       true},
      {"notifyAll as 1",
       with_types(R"("image":{"notifyAll":1,"sound":"chime"},)" +
                  std::string(kAllKinds).substr(std::string(kAllKinds).find("\"video\""))),
       false},
  };
  for (const auto& c : cases) {
    // A fresh home for each case, so a refused text cannot be masked by a file from the case
    // before.
    testing::TempHome home;
    write_file(home.root() / "data" / kNotificationSettingsFileName, c.text);
    auto read = read_notification_preferences(Result<stdfs::path>(home.root() / "data"));
    EXPECT_EQ(read.has_value(), c.loaded) << c.name;
    if (read && c.name != "volume 100" && c.name != "image twice") {
      // The array form and the sound written as {"chime":null} must decode to the same image entry
      // as the plain object form.
      EXPECT_EQ(read->types.at(NotificationKind::Image), (TypePreference{true, NotificationSound::Chime})) << c.name;
    }
  }
  // The later of two entries for a kind holds.
  auto twice = load_notification_preferences(
      with_types(std::string(kAllKinds) + R"(,"image":{"notifyAll":false,"sound":"bloom"})"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->types.at(NotificationKind::Image), (TypePreference{false, NotificationSound::Bloom}));
  // Still four kinds: the repeated image entry replaces the first one and adds none.
  EXPECT_EQ(twice->types.size(), 4u);
  // An error in place of the folder gives no preferences, not the defaults.
  EXPECT_FALSE(read_notification_preferences(Result<stdfs::path>(fail("unknown path"))));
}

TEST(NotificationPreferences, ReaderMessagesNameTheOffender) {
  // The video, audio and other entries are missing too, yet the error is about the sound, so the
  // bad name is met before the kinds are checked for completeness. Names are matched with their
  // case.
  auto capital = load_notification_preferences(with_types(R"("image":{"notifyAll":true,"sound":"Chime"})"));
  ASSERT_FALSE(capital);
  EXPECT_THAT(capital.error(), HasSubstr("unknown variant `Chime`, expected one of `system`, `none`, `chime`, "
                                         "`sparkle`, `droplet`, `bloom`, `success`, `ready`, `pulse`, `scan`, "
                                         "`arrival`, `error`"));
  auto missing = load_notification_preferences(R"({"completed":true})");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("missing field `failed`"));
  auto length = load_notification_preferences("[true]");
  ASSERT_FALSE(length);
  EXPECT_THAT(length.error(), HasSubstr("invalid length 1, expected struct Preferences with 5 elements"));
  // Volume 101 loads without error, which is why the result can be dereferenced here. The limit of
  // 100 belongs to the separate validation step, with its own message.
  EXPECT_EQ(validate_notification_preferences(*load_notification_preferences(with_types(kAllKinds, "101"))).error(),
            "Invalid notification preferences");
}

TEST(NotificationPreferences, FileWriteIsCompactAndAFailureKeepsTheOldFile) {
  testing::TempHome home;
  // Neither folder level has been made here, so a successful write shows that the writer creates
  // them.
  const auto folder = home.root() / "a" / "data";
  auto changed = default_notification_preferences();
  changed.volume = 35;
  changed.types[NotificationKind::Audio] = {true, NotificationSound::Pulse};
  ASSERT_TRUE(write_notification_preferences_file(Result<stdfs::path>(folder), changed));
  const auto written = read_file(folder / kNotificationSettingsFileName);
  EXPECT_EQ(written, preferences_json(changed));
  EXPECT_THAT(written, HasSubstr(R"("volume":35,)"));
  EXPECT_EQ(read_notification_preferences(Result<stdfs::path>(folder)), changed);

  // Only the rename is refused. The new text has by then been written to the .tmp file next to the
  // settings, so the failure strikes at the last step, before the old file is replaced.
  fs::FaultyFileSystem faulty;
  fs::Fault refuse_rename;
  refuse_rename.op = fs::Op::Rename;
  refuse_rename.error = EACCES;
  faulty.add(refuse_rename);
  auto refused =
      write_notification_preferences_file(Result<stdfs::path>(folder), default_notification_preferences(), faulty);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("Permission denied"));
  EXPECT_EQ(read_file(folder / kNotificationSettingsFileName), written);
  // The unfinished write stays behind as the .tmp file with the new text, while the real file
  // still has volume 35.
  EXPECT_EQ(read_file(folder / "notification-settings.json.tmp"), kDefaultJson);

  // The folder's own error comes back word for word.
  auto no_folder = write_notification_preferences_file(Result<stdfs::path>(fail("unknown path")), changed);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "unknown path");
}

}  // namespace
}  // namespace tessaran::notifications
