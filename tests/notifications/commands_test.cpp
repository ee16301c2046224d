// The notification preference commands through the real command table on the headless desktop.

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../app/program_fixture.h"
#include "app/run.h"
#include "notifications/preferences.h"

namespace tessaran::notifications {
namespace {

using ::testing::HasSubstr;
namespace stdfs = std::filesystem;
using Json = nlohmann::ordered_json;

// Runs the program and exercises the notification preference commands, comparing answers and the
// settings file as exact JSON text. The first test reads the defaults, opens the preferences
// window, stores a record from it, then sends payloads that must be refused and forces a failing
// write. The second places a settings file on disk before the start and looks at what the program
// answers. Because text is compared, key order and spacing count as well as values.
constexpr std::string_view kDefaultJson =
    R"({"completed":true,"failed":true,"soundEnabled":true,"volume":70,"types":{"image":{"notifyAll":false,"sound":"system"},)"
    R"("video":{"notifyAll":false,"sound":"system"},"audio":{"notifyAll":false,"sound":"system"},)"
    R"("other":{"notifyAll":false,"sound":"system"}}})";

// Binary mode keeps the bytes as stored, so the comparison is exact. A file that cannot be opened
// reads as an empty string.
std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ordered_json keeps keys in the order they were added, which is what lets these tests control and
// compare order.
Json kind(bool notify_all, std::string_view sound) {
  Json entry = Json::object();
  entry["notifyAll"] = notify_all;
  entry["sound"] = sound;
  return entry;
}

// Keys deliberately out of the written order.
Json shuffled(int volume) {
  Json types = Json::object();
  types["other"] = kind(false, "scan");
  types["image"] = kind(true, "chime");
  types["audio"] = kind(false, "none");
  types["video"] = kind(false, "system");
  Json record = Json::object();
  record["types"] = types;
  record["volume"] = volume;
  record["failed"] = false;
  record["completed"] = true;
  record["soundEnabled"] = true;
  return record;
}

// The record from shuffled(40) in the fixed order of the program's own output: the same values,
// with types last and image, video, audio, other inside it.
constexpr std::string_view kShuffledWritten =
    R"({"completed":true,"failed":false,"soundEnabled":true,"volume":40,"types":{"image":{"notifyAll":true,"sound":"chime"},)"
    R"("video":{"notifyAll":false,"sound":"system"},"audio":{"notifyAll":false,"sound":"none"},)"
    R"("other":{"notifyAll":false,"sound":"scan"}}})";

TEST(NotificationCommands, GetSetAndOpenThroughTheCommandTable) {
  app::testing_support::Program program;
  // Set at the end of the callback and tested after the run. Without it, a callback that never ran
  // would leave the test green with nothing checked.
  bool checked = false;
  app::run_app(program.options({}, [&](framework::App& app, app::testing_support::HeadlessPlatform& desktop) {
    const auto settings = program.app_data() / std::string(kNotificationSettingsFileName);
    EXPECT_EQ(desktop.call("main", "get_notification_preferences").json_text, kDefaultJson);
    // The Preferences window opens on the Notifications pane; its page may change the record.
    EXPECT_EQ(desktop.call("main", "open_notification_preferences").json_text, "true");
    // These calls come from the preferences window, so they depend on the open call above having
    // created it.
    auto call = [&](const std::string& command, Json payload = Json::object()) {
      return desktop.call("preferences", command, payload);
    };
    EXPECT_EQ(call("get_notification_preferences").json_text, kDefaultJson);

    auto stored = call("set_notification_preferences", {{"preferences", shuffled(40)}});
    EXPECT_TRUE(stored.ok);
    // The answer and the file must both carry the reordered text, so the command returns what it
    // stored and not an echo of the payload.
    EXPECT_EQ(stored.json_text, kShuffledWritten);
    EXPECT_EQ(read_file(settings), kShuffledWritten);

    struct Refusal {
      Json payload;
      std::string answer;
    };
    Json three_kinds = shuffled(40);
    three_kinds["types"].erase("other");
    Json no_sound_flag = shuffled(40);
    no_sound_flag.erase("soundEnabled");
    // Two stages refuse. A volume of 101 or a missing kind gets through argument decoding and
    // fails as an invalid record, while 300, a missing field or a missing argument already fails
    // in decoding, with a message naming the command. The 300 case gives only the start of its
    // message, which is enough for the substring match.
    const std::vector<Refusal> refusals{
        {{{"preferences", shuffled(101)}}, R"("Invalid notification preferences")"},
        {{{"preferences", three_kinds}}, R"("Invalid notification preferences")"},
        {{{"preferences", shuffled(300)}}, "invalid args `preferences` for command `set_notification_preferences`: "},
        {{{"preferences", no_sound_flag}},
         "invalid args `preferences` for command `set_notification_preferences`: missing field `soundEnabled`"},
        {Json::object(),
         "invalid args `preferences` for command `set_notification_preferences`: command "
         "set_notification_preferences missing required key preferences"},
    };
    for (const auto& refusal : refusals) {
      auto answer = call("set_notification_preferences", refusal.payload);
      EXPECT_FALSE(answer.ok) << refusal.payload.dump();
      EXPECT_THAT(answer.json_text, HasSubstr(refusal.answer)) << refusal.payload.dump();
    }

    // A write that fails keeps both the held record and the file.
    const auto blocker = program.app_data() / "notification-settings.json.tmp";
    // A directory now holds the temporary file's name, so it cannot be opened for writing. The
    // child inside keeps it from being removed as an empty directory.
    stdfs::create_directories(blocker / "inside");
    auto failed = call("set_notification_preferences", {{"preferences", shuffled(90)}});
    EXPECT_FALSE(failed.ok);
    // Still volume 40: neither the failed write of 90 nor any of the refused payloads above has
    // changed the held record.
    EXPECT_EQ(call("get_notification_preferences").json_text, kShuffledWritten);
    EXPECT_EQ(read_file(settings), kShuffledWritten);
    stdfs::remove_all(blocker);
    checked = true;
    app.exit(0);
  }));
  EXPECT_TRUE(checked);
}

TEST(NotificationCommands, AValidFileIsLoadedAtStartAndABadOneIgnored) {
  // Each pair is the file's text and the expected answer. The second text is well-formed JSON with
  // an acceptable volume but lacks the other fields, so the whole record falls back to the
  // defaults.
  for (const auto& [text, expected] :
       {std::pair<std::string, std::string>{std::string(kShuffledWritten), std::string(kShuffledWritten)},
        std::pair<std::string, std::string>{"{\"volume\":70}", std::string(kDefaultJson)}}) {
    app::testing_support::Program program;
    stdfs::create_directories(program.app_data());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the program starts. The directory has to be made first, as an ofstream does
    // not create one.
    std::ofstream(program.app_data() / std::string(kNotificationSettingsFileName), std::ios::binary) << text;
    std::string answer;
    app::run_app(program.options({}, [&](framework::App& app, app::testing_support::HeadlessPlatform& desktop) {
      answer = desktop.call("main", "get_notification_preferences").json_text;
      app.exit(0);
    }));
    EXPECT_EQ(answer, expected);
    // Loading leaves the file alone: even the ignored one is not overwritten with defaults.
    EXPECT_EQ(read_file(program.app_data() / std::string(kNotificationSettingsFileName)), text);
  }
}

}  // namespace
}  // namespace tessaran::notifications
