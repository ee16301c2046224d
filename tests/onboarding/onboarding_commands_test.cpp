// The onboarding record's files and commands on real files, and the commands
// through the real command table on the headless desktop.

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../app/program_fixture.h"
#include "app/run.h"
#include "base/log/log_capture.h"
#include "onboarding/onboarding_commands.h"
#include "temp_home.h"

namespace tessaran::onboarding {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace stdfs = std::filesystem;
using Json = nlohmann::ordered_json;

// Checks the onboarding record on real files, first through the functions behind the commands and
// then through the command table of a running program. The record is split over two files, one for
// completion and one for the checklist with its progress, and a change is written to disk before
// it is stored in memory. Tests often delete a file and repeat a call: if the file stays away, the
// call wrote nothing. Failed saves are forced by putting a folder where the temporary file
// belongs.
std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Bundles what the functions under test are handed: a folder source, the state and an event sink.
// The lambdas hold this, so an instance must stay where it was built. home is declared before data
// because data's initializer uses it.
struct Folder {
  testing::TempHome home;
  stdfs::path data = home.root() / "data";
  AppDataDir folder = [this] { return Result<stdfs::path>(data); };
  OnboardingState state;
  std::vector<std::string> events;
  // Events are kept as one line, name and payload, so that tests can compare both order and
  // content.
  EmitToMain emit = [this](std::string_view event, const Json& payload) {
    events.push_back(std::string(event) + " " + payload.dump());
  };
  // Sorted, since a directory is listed in no fixed order. The error code keeps a missing folder
  // from throwing; it then counts as empty.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& entry : stdfs::directory_iterator(data, error)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(OnboardingCommands, PersistWritesOnlyTheChangedFileCompact) {
  Folder f;
  OnboardingRecord before;
  // Equal records write no file, yet the folder is still created.
  ASSERT_TRUE(persist_onboarding_files(f.data, before, before));
  EXPECT_TRUE(stdfs::is_directory(f.data));
  EXPECT_TRUE(f.files().empty());

  OnboardingRecord completed = before;
  completed.completed = true;
  ASSERT_TRUE(persist_onboarding_files(f.data, before, completed));
  EXPECT_THAT(f.files(), ElementsAre("onboarding.json"));
  EXPECT_EQ(read_file(f.data / "onboarding.json"), R"({"completed":true})");

  OnboardingRecord ticked = completed;
  ticked.checklist = FrozenChecklist{{ChecklistItem::Sync}, false, false};
  ticked.progress.downloads = true;
  // Removed so that its absence afterwards proves the unchanged completion flag was not written
  // again.
  stdfs::remove(f.data / "onboarding.json");
  ASSERT_TRUE(persist_onboarding_files(f.data, completed, ticked));
  EXPECT_THAT(f.files(), ElementsAre("onboarding-checklist.json"));
  EXPECT_EQ(
      read_file(f.data / "onboarding-checklist.json"),
      R"({"checklist":{"items":["sync"],"folded":false,"dismissed":false},"progress":{"import":false,"downloads":true}})");
  // The written file reads back as the record.
  auto document = load_onboarding_checklist(read_file(f.data / "onboarding-checklist.json"));
  ASSERT_TRUE(document);
  EXPECT_EQ(document->checklist, ticked.checklist);
  EXPECT_EQ(document->progress, ticked.progress);
}

// The files are objects; any other form is unreadable, as is a nested record in array form.
TEST(OnboardingCommands, FilesInAnyFormButAnObjectAreUnreadable) {
  EXPECT_TRUE(load_onboarding_status(R"( {"completed":true} )"));
  // Fields left out, here folded, dismissed and downloads, do not make the file unreadable.
  EXPECT_TRUE(load_onboarding_checklist(R"({"checklist":{"items":[]},"progress":{"import":true}})"));
  for (std::string_view bad : {"[true]", "true", "null", R"("x")", "[]"}) {
    EXPECT_FALSE(load_onboarding_status(bad)) << bad;
    EXPECT_FALSE(load_onboarding_checklist(bad)) << bad;
  }
  // The outer object is right in the first two; the array sits one level down, in the checklist or
  // the progress. The last is an array at the top.
  for (std::string_view bad : {R"({"checklist":[["sync"],false,false]})", R"({"progress":[true,false]})",
                               R"([{"items":[]},{"import":true}])"}) {
    EXPECT_FALSE(load_onboarding_checklist(bad)) << bad;
  }
}

TEST(OnboardingCommands, CompleteFreezeAndViewWriteBeforeTheyStore) {
  Folder f;
  EXPECT_EQ(onboarding_record_json(onboarding_status(&f.state)).dump(),
            R"({"completed":false,"checklist":null,"progress":{"import":false,"downloads":false}})");
  auto completed = complete_onboarding_now(f.state, f.folder);
  ASSERT_TRUE(completed);
  EXPECT_TRUE(completed->completed);
  // Deleted so that a second write would show: completing again succeeds from the state alone.
  stdfs::remove(f.data / "onboarding.json");
  ASSERT_TRUE(complete_onboarding_now(f.state, f.folder));  // already complete: nothing written
  EXPECT_TRUE(f.files().empty());

  // Unique items only, also when a checklist is already frozen.
  auto repeated = freeze_onboarding_checklist_now(f.state, {ChecklistItem::Sync, ChecklistItem::Sync}, f.folder);
  EXPECT_EQ(repeated.error(), "Checklist items must be unique");
  // An empty list is a valid checklist and counts as frozen. The second part of the result tells
  // whether this call did the freezing.
  auto frozen = freeze_onboarding_checklist_now(f.state, {}, f.folder);
  ASSERT_TRUE(frozen);
  EXPECT_TRUE(frozen->second);
  EXPECT_EQ(
      read_file(f.data / "onboarding-checklist.json"),
      R"({"checklist":{"items":[],"folded":false,"dismissed":false},"progress":{"import":false,"downloads":false}})");
  // The first freeze holds: a later list is ignored without an error, and the stored empty one is
  // returned.
  auto again = freeze_onboarding_checklist_now(f.state, {ChecklistItem::Import}, f.folder);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->second);
  EXPECT_TRUE(again->first.checklist->items.empty());
  EXPECT_EQ(freeze_onboarding_checklist_now(f.state, {ChecklistItem::Sync, ChecklistItem::Sync}, f.folder).error(),
            "Checklist items must be unique");

  // The view: only what was given changes; the same values write nothing.
  auto dismissed = set_onboarding_checklist_view_now(f.state, std::nullopt, true, f.folder);
  ASSERT_TRUE(dismissed);
  // nullopt means "leave as it is", so folded keeps its false while dismissed turns true.
  EXPECT_FALSE(dismissed->checklist->folded);
  EXPECT_TRUE(dismissed->checklist->dismissed);
  stdfs::remove(f.data / "onboarding-checklist.json");
  // Both values are given here but equal the stored ones, so the deleted file does not come back.
  ASSERT_TRUE(set_onboarding_checklist_view_now(f.state, false, true, f.folder));
  EXPECT_TRUE(f.files().empty());

  // A failed write answers the system's text and keeps the record from before.
  stdfs::create_directories(f.data / "onboarding-checklist.json.tmp" / "inside");
  // A folder with something in it now occupies the temporary file's path, so the save cannot open
  // it for writing.
  auto failed = set_onboarding_checklist_view_now(f.state, true, std::nullopt, f.folder);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("os error"));
  // The state is replaced only after a successful write, so memory does not run ahead of the disk.
  EXPECT_FALSE(onboarding_status(&f.state).checklist->folded);
}

TEST(OnboardingCommands, ViewWithoutAChecklistChangesNothing) {
  Folder f;
  // Without a frozen checklist there is nothing to fold or dismiss. The call succeeds anyway, and
  // does not even create the data folder.
  auto unchanged = set_onboarding_checklist_view_now(f.state, true, true, f.folder);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->checklist, std::nullopt);
  EXPECT_FALSE(stdfs::exists(f.data));
}

TEST(OnboardingCommands, ProgressIsTickedSavedAndAnnouncedWhateverTheOutcome) {
  Folder f;
  auto first = record_onboarding_progress_now(f.state, OnboardingProgressItem::Downloads, f.folder, f.emit);
  ASSERT_TRUE(first);
  EXPECT_EQ(onboarding_progress_json(*first).dump(), R"({"import":false,"downloads":true})");
  EXPECT_THAT(f.files(), ElementsAre("onboarding-checklist.json"));
  stdfs::remove(f.data / "onboarding-checklist.json");
  ASSERT_TRUE(record_onboarding_progress_now(f.state, OnboardingProgressItem::Downloads, f.folder, f.emit));
  EXPECT_TRUE(f.files().empty());  // already ticked: nothing written
  // Two calls, two events: the repeat is announced although its flag was already set and nothing
  // was saved.
  EXPECT_THAT(f.events, ElementsAre(R"(tessaran://onboarding-progress {"item":"downloads"})",
                                    R"(tessaran://onboarding-progress {"item":"downloads"})"));

  // A failed save: the event still goes, the warning names the error, the flag stays off.
  stdfs::create_directories(f.data / "onboarding-checklist.json.tmp" / "inside");
  // Started only now, so the exact match below covers the failed save alone.
  log::LogCapture capture;
  auto failed = record_onboarding_progress_now(f.state, OnboardingProgressItem::Import, f.folder, f.emit);
  ASSERT_FALSE(failed);
  EXPECT_EQ(f.events.back(), R"(tessaran://onboarding-progress {"item":"import"})");
  EXPECT_THAT(capture.messages(),
              ElementsAre("onboarding: could not save a first use, ticked live only: " + failed.error()));
  // The flag has to stay off: were it set, the next call would take the item as saved and never
  // write it.
  EXPECT_FALSE(onboarding_status(&f.state).progress.import);
  // With the obstacle gone, the same call saves, and the earlier downloads tick is still there.
  stdfs::remove_all(f.data / "onboarding-checklist.json.tmp");
  auto both = record_onboarding_progress_now(f.state, OnboardingProgressItem::Import, f.folder, f.emit);
  ASSERT_TRUE(both);
  EXPECT_EQ(onboarding_progress_json(*both).dump(), R"({"import":true,"downloads":true})");
}

TEST(OnboardingCommands, ItemDecoding) {
  EXPECT_EQ(*progress_item_from_value("import"), OnboardingProgressItem::Import);
  // An item may be a plain string or an object with the name as its one key and null as its value.
  EXPECT_EQ(*progress_item_from_value(Json{{"downloads", nullptr}}), OnboardingProgressItem::Downloads);
  // The object form fails with a value other than null or with two keys. "sync" and
  // "notifications" are checklist items but have no progress flag, so they are refused here.
  for (const Json& bad : {Json{{"import", 1}}, Json{{"import", nullptr}, {"downloads", nullptr}}, Json(3), Json("sync"),
                          Json("notifications")}) {
    EXPECT_FALSE(progress_item_from_value(bad)) << bad.dump();
  }
  // The message lists the four accepted names, and case matters: "Sync" is unknown.
  EXPECT_EQ(checklist_item_from_str("travel").error(),
            "unknown variant `travel`, expected one of `downloads`, `sync`, `import` or `notifications`");
  EXPECT_FALSE(checklist_item_from_str("Sync"));
}

TEST(OnboardingCommands, HeroesAnswerInKeyOrderWithoutEmptyPosters) {
  OnboardingHeroesState state;
  EXPECT_EQ(onboarding_heroes_json(&state).dump(), R"({"heroes":{}})");
  {
    // The inner block ends the lock before the JSON is built from the same state.
    auto held = state.value.lock();
    (**held).heroes["welcome"] = {"https://cdn/w.mp4", "https://cdn/w.jpg", OnboardingHeroKind::Video};
    (**held).heroes["Sync"] = {"https://cdn/s.png", std::nullopt, OnboardingHeroKind::Image};
  }
  // Order follows the keys, not insertion: "Sync" sorts before "welcome" because capitals come
  // first. An absent poster leaves out its key and is not written as null.
  EXPECT_EQ(onboarding_heroes_json(&state).dump(),
            R"({"heroes":{"Sync":{"type":"image","url":"https://cdn/s.png"},)"
            R"("welcome":{"type":"video","url":"https://cdn/w.mp4","posterUrl":"https://cdn/w.jpg"}}})");
}

TEST(OnboardingCommands, ThroughTheCommandTable) {
  app::testing_support::Program program;
  // Set at the end of the callback, so a run that never got there, or left early at a failed
  // assertion, does not pass unnoticed.
  bool checked = false;
  app::run_app(program.options({}, [&](framework::App& app, app::testing_support::HeadlessPlatform& desktop) {
    auto call = [&](const std::string& command, Json payload = Json::object()) {
      return desktop.call("main", command, payload);
    };
    EXPECT_EQ(call("get_onboarding_status").json_text,
              R"({"completed":false,"checklist":null,"progress":{"import":false,"downloads":false}})");
    // Both spellings of an item may stand in one list. frozenNow is added to the record in this
    // answer and is not part of the saved file.
    EXPECT_EQ(call("freeze_onboarding_checklist", {{"items", {"sync", {{"import", nullptr}}}}}).json_text,
              R"({"completed":false,"checklist":{"items":["sync","import"],"folded":false,"dismissed":false},)"
              R"("progress":{"import":false,"downloads":false},"frozenNow":true})");
    // The checklist is already frozen, yet an unknown name is still an error and not ignored.
    auto unknown = call("freeze_onboarding_checklist", {{"items", {"travel"}}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_THAT(unknown.json_text, HasSubstr("unknown variant `travel`"));
    // Text is not taken for a boolean; the call fails before anything changes.
    EXPECT_FALSE(call("set_onboarding_checklist_view", {{"folded", "yes"}}).ok);
    EXPECT_THAT(call("set_onboarding_checklist_view", {{"folded", true}}).json_text, HasSubstr(R"("folded":true)"));
    EXPECT_THAT(call("complete_onboarding").json_text, HasSubstr(R"({"completed":true,)"));
    // The window must be listening before the progress call, or the event would not be counted
    // below.
    ASSERT_TRUE(call("plugin:event|listen", {{"event", "tessaran://onboarding-progress"}}).ok);
    EXPECT_EQ(call("record_onboarding_progress", {{"item", "import"}}).json_text,
              R"({"import":true,"downloads":false})");
    EXPECT_FALSE(call("record_onboarding_progress", {{"item", "sync"}}).ok);
    // One event from the accepted item; the refused "sync" sent none.
    EXPECT_EQ(desktop.delivered_events("main", "tessaran://onboarding-progress").size(), 1u);
    EXPECT_EQ(call("get_onboarding_heroes").json_text, R"({"heroes":{}})");
    EXPECT_EQ(call("prefetch_onboarding_heroes").json_text, "null");
    checked = true;
    app.exit(0);
  }));
  EXPECT_TRUE(checked);
  // Read after the program has ended, so these are the results of all the calls above as they
  // reached the disk.
  EXPECT_EQ(read_file(program.app_data() / "onboarding.json"), R"({"completed":true})");
  // The fold and the import tick came from separate commands, and each kept what the other had
  // written.
  EXPECT_EQ(read_file(program.app_data() / "onboarding-checklist.json"),
            R"({"checklist":{"items":["sync","import"],"folded":true,"dismissed":false},)"
            R"("progress":{"import":true,"downloads":false}})");
}

}  // namespace
}  // namespace tessaran::onboarding
