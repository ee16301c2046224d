// The sync family of the program's command table: every command reaches a handler and only
// its own windows may call it, and the eleven task commands decode their arguments inside
// their task.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/command_table.h"
#include "sync_program.h"

namespace tessaran::sync {
namespace {

using namespace testing_support;
using ::testing::StartsWith;

// Runs the sync commands through the program's real command table, looking at who may call them
// and how their arguments are decoded. The helpers open a product tab, whose calls must be
// refused, and turn answers into plain text for comparison. The first test walks the table itself,
// so a command added there is covered without being named here. The second feeds the task commands
// bad, missing and null arguments against one seeded link, then checks that the refusals changed
// nothing and that two overlapping calls keep their answers apart. Sync is turned off in both, so
// "Sync is disabled" is an expected answer.
void open_library_tab(SyncProgram& sync) {
  ASSERT_TRUE(sync.call("create_tab_webview",
                        {{"options",
                          {{"label", "library"},
                           {"url", "https://www.tessaran.com/app/library"},
                           {"nativeUserAgent", "Mozilla/5.0 TessaranDesktop/1.0.0"},
                           {"x", 0},
                           {"y", 0},
                           {"width", 300},
                           {"height", 200}}}},
                        "main")
                  .ok);
}

// An answer that is a JSON string loses its quotes, so error texts compare directly; anything
// else, such as null or an object, is returned as its JSON text.
std::string text_of(const platform::IpcAnswer& answer) {
  auto json = Json::parse(answer.json_text);
  return json.is_string() ? json.get<std::string>() : answer.json_text;
}

// Builds the fixed beginning of a decoding error. It ends after the colon, and the reason that
// follows is left to the caller's prefix match.
std::string invalid_args(std::string_view key, std::string_view command) {
  return fmt::format("invalid args `{}` for command `{}`: ", key, command);
}

// Goes through the table with empty payloads. That is enough to tell three outcomes apart: refused
// for the window, no handler found, or a handler reached that then misses its first argument.
TEST(SyncCommandTable, EveryCommandHasAHandlerAndNoProductTabMayCallOne) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    engine.sync_enabled = false;  // nothing a command starts reaches the network
    open_library_tab(sync);
    std::size_t commands = 0;
    for (const config::CommandSpec& spec : config::command_table()) {
      if (spec.family != config::Family::Sync) continue;
      ++commands;
      const std::string name(spec.name);
      // The payload is empty here as well, yet the answer is about permission and not about a
      // missing argument, so the window is checked before the arguments are decoded.
      EXPECT_EQ(text_of(sync.call(name, Json::object(), "library")), "Command " + name + " not allowed by ACL");

      // The first argument the page must give, if any: an empty payload names it.
      std::optional<std::string> required;
      // Arguments supplied by the framework and optional ones cannot be missing from a page's
      // payload, so they are passed over. For sync_local_folder_size this leaves folderReference
      // as the name the error must give.
      for (const config::ArgSpec& arg : spec.args()) {
        if (config::from_framework(arg.kind) || arg.optional) continue;
        required = std::string(arg.key);
        break;
      }
      // Tries the preferences window first and falls back to main if permission is refused there,
      // since a command need not be open to both windows.
      auto answer = sync.call(name, Json::object(), "preferences");
      if (!answer.ok && text_of(answer) == "Command " + name + " not allowed by ACL") {
        answer = sync.call(name, Json::object(), "main");
      }
      EXPECT_NE(text_of(answer), "Command " + name + " not allowed by ACL") << "neither window may call " << name;
      EXPECT_NE(text_of(answer), "Command " + name + " not found");
      if (required) {
        EXPECT_THAT(text_of(answer), StartsWith(invalid_args(*required, name)));
      }
    }
    // The exact count keeps the loop from passing with nothing checked if the family filter
    // matched too little. Adding or removing a sync command means changing this number.
    EXPECT_EQ(commands, 30u);
  });
}

// The order of the parts matters: the refusals run while B1 is the one link, so the list and the
// file can be compared with their starting state before the accepted adds change both.
TEST(SyncCommandTable, TheTaskCommandsDecodeInTheirTaskAndAnswerTheirOwnCall) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform& desktop, SyncEngine& engine) {
    engine.sync_enabled = false;  // no activation or request runs beside the decoding
    const stdfs::path root = sync.program.home.root() / "Sync";
    stdfs::create_directories(root / "Holiday" / "Beach");
    // The five bytes written here are what the size command reports at the end of the test.
    std::ofstream(root / "Holiday" / "Beach" / "a.jpg") << "12345";
    SyncLink beach = make_link("B1", "Beach", root / "Holiday" / "Beach");
    seed_links(engine, {beach});
    // Keeps the file's exact text, so even a rewrite with different formatting would be noticed
    // after the refused calls.
    const std::string stored = read_text(sync.links_file());

    const Json add = {{"folderReference", "F1"},          {"folderName", "Hills"},
                      {"projectReference", "P1"},         {"projectName", "Holiday"},
                      {"localParentPath", root.string()}, {"recursive", false}};
    // The payload is taken by value, so each case changes its own copy and the shared add object
    // stays valid for the calls further down.
    auto with = [](Json payload, const Json& changes) {
      payload.update(changes);
      return payload;
    };
    auto without = [](Json payload, const char* key) {
      payload.erase(key);
      return payload;
    };
    struct Case {
      std::string command;
      Json payload;
      std::string expected;  // the answer's text; a prefix for the invalid-args error
      std::string label = "preferences";
    };
    // Commands without page arguments ignore unknown keys, so {"anything": 1} does no harm. A
    // well-formed reference to an unknown link gets past decoding and fails in the command with
    // its own text. Where two things could be wrong, as with the reference 7 and the parent "/",
    // the argument that does not decode is the one reported.
    const std::vector<Case> cases = {
        {"sync_add_link", without(add, "recursive"), invalid_args("recursive", "sync_add_link")},
        {"sync_add_link", with(add, {{"folderName", 5}}), invalid_args("folderName", "sync_add_link")},
        {"sync_add_link", with(add, {{"filters", "all"}}), invalid_args("filters", "sync_add_link")},
        {"sync_add_link", with(add, {{"maxBytes", -1}}), invalid_args("maxBytes", "sync_add_link")},
        {"sync_add_link", with(add, {{"allowExisting", "yes"}}), invalid_args("allowExisting", "sync_add_link")},
        {"sync_move_link", {{"folderReference", "B1"}}, invalid_args("localParentPath", "sync_move_link")},
        {"sync_move_link",
         {{"folderReference", 7}, {"localParentPath", "/"}},
         invalid_args("folderReference", "sync_move_link")},
        {"sync_move_link",
         {{"folderReference", "NOPE"}, {"localParentPath", root.string()}},
         "This sync link no longer exists"},
        {"sync_set_link_paused", {{"folderReference", "B1"}}, invalid_args("paused", "sync_set_link_paused")},
        {"sync_set_link_paused",
         {{"folderReference", "B1"}, {"paused", "yes"}},
         invalid_args("paused", "sync_set_link_paused")},
        {"sync_set_link_paused", {{"folderReference", "NOPE"}, {"paused", true}}, "This sync link no longer exists"},
        {"sync_pick_local_folder", {{"anything", 1}}, "null"},
        {"sync_local_folder_size", Json::object(), invalid_args("folderReference", "sync_local_folder_size")},
        {"sync_local_folder_size", {{"folderReference", "NOPE"}}, "This sync link no longer exists"},
        {"sync_list_remote_projects", {{"anything", 1}}, "Sync is disabled"},
        {"sync_list_remote_folders", Json::object(), invalid_args("projectReference", "sync_list_remote_folders")},
        {"sync_list_remote_folders", {{"projectReference", "P1"}}, "Sync is disabled"},
        {"sync_list_project_tags",
         {{"projectReference", true}},
         invalid_args("projectReference", "sync_list_project_tags")},
        {"sync_estimate_selection",
         {{"flatReferences", Json::array()}},
         invalid_args("recursiveReferences", "sync_estimate_selection")},
        {"sync_estimate_selection",
         {{"recursiveReferences", Json::array()}, {"flatReferences", {"a", 1}}},
         invalid_args("flatReferences", "sync_estimate_selection")},
        {"sync_intents_credentials", {{"anything", 1}}, "null", "main"},
        {"clear_intents_credentials", Json::object(), "null", "main"},
    };
    for (const Case& c : cases) {
      const std::string answer = text_of(sync.call(c.command, c.payload, c.label));
      // The expected text decides how it is compared: decoding errors by their beginning, all
      // other answers in full.
      if (c.expected.starts_with("invalid args")) {
        EXPECT_THAT(answer, StartsWith(c.expected)) << c.command << " " << c.payload.dump();
      } else {
        EXPECT_EQ(answer, c.expected) << c.command << " " << c.payload.dump();
      }
    }
    // Refused calls changed nothing: the one link, unpaused, the file untouched.
    ASSERT_EQ(link_references(engine), std::vector<std::string>{"B1"});
    // The pause cases named B1 with a missing or a wrongly typed value, so neither may have been
    // read as true.
    EXPECT_FALSE(engine.find_link("B1")->paused);
    EXPECT_EQ(read_text(sync.links_file()), stored);

    // Absent optional arguments and explicit nulls alike count as null.
    auto added = sync.call("sync_add_link", add);
    ASSERT_TRUE(added.ok) << added.json_text;
    EXPECT_EQ(Json::parse(added.json_text)["folderReference"], "F1");
    auto nulls = sync.call("sync_add_link", with(add, {{"folderReference", "F2"},
                                                       {"folderName", "Dunes"},
                                                       {"filters", nullptr},
                                                       {"maxBytes", nullptr},
                                                       {"allowExisting", nullptr}}));
    ASSERT_TRUE(nulls.ok) << nulls.json_text;
    // "Hills" and "Dunes" are new folders beside "Beach" under the same project folder, so the
    // three links do not overlap and are listed in the order they were added.
    EXPECT_EQ(link_references(engine), (std::vector<std::string>{"B1", "F1", "F2"}));

    // Two quick calls of one command are two tasks, each answering its own call.
    auto first = desktop.invoke("preferences", "sync_local_folder_size", {{"folderReference", "B1"}});
    // Started before the first call has been waited for, and with a reference that fails, so an
    // answer delivered to the wrong call would show at once.
    auto second = desktop.invoke("preferences", "sync_local_folder_size", {{"folderReference", "NOPE"}});
    ASSERT_TRUE(desktop.wait_until([&] { return first->ready() && second->ready(); }));
    EXPECT_EQ(first->get().json_text, R"({"bytes":5,"fileCount":1})");
    EXPECT_EQ(second->json(), "This sync link no longer exists");
    // One answer per call: the failure of the second must not answer the first again, nor the
    // other way round.
    EXPECT_EQ(first->times_answered(), 1);
    EXPECT_EQ(second->times_answered(), 1);
  });
}

}  // namespace
}  // namespace tessaran::sync
