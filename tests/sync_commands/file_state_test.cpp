// The sync file state pushed into a product tab: the checks in order, the state from
// the ledger, and the script as the page receives it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sync/commands/file_state.h"
#include "sync_program.h"

namespace tessaran::sync {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;

// Drives sync_push_file_state against a tab opened in the headless desktop and reads the result
// back from the scripts evaluated there. The first test tries the refusals, pushes once while the
// ledger has no row, then inserts rows and pushes again. Scripts of earlier pushes stay recorded,
// so the indexes used further down count from the first successful push. The second test calls the
// script builder directly and compares its text.
TEST(SyncOpenItemsPush, ChecksInOrderAndTheStateFromTheLedger) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform& desktop, SyncEngine& engine) {
    ASSERT_TRUE(sync.call("create_tab_webview",
                          {{"options",
                            {{"label", "home"},
                             {"url", "https://www.tessaran.com/app/home"},
                             {"nativeUserAgent", "Mozilla/5.0 TessaranDesktop/1.0.0"},
                             {"x", 0},
                             {"y", 0},
                             {"width", 300},
                             {"height", 200}}}},
                          "main")
                    .ok);
    auto push = [&](const std::string& tab, const std::string& folder, const std::string& creation) {
      return sync.call("sync_push_file_state",
                       {{"tabId", tab}, {"folderReference", folder}, {"creationReference", creation}}, "main");
    };
    auto error = [&](const platform::IpcAnswer& answer) { return Json::parse(answer.json_text).get<std::string>(); };
    // The folder reference is blank here too, yet the answer is about the tab, so the tab
    // identifier is checked before the references.
    EXPECT_EQ(error(push("main", " ", "c")), "The tab identifier is invalid");
    EXPECT_EQ(error(push("preferences", "F", "c")), "The tab identifier is invalid");
    EXPECT_EQ(error(push("home", "F", " \t")), "The sync file references are invalid");
    EXPECT_EQ(error(push("tab-notopen1", "F", "c")), "The Tessaran tab is not available");

    // A creation the ledger has no row for: unknown.
    auto pushed_states = [&] {
      std::vector<Json> out;
      for (const std::string& script : desktop.evaluated_scripts("home")) {
        const auto start = script.find("const state = ");
        // Only scripts that hold both the state and the setter's name count as pushes.
        if (start == std::string::npos || script.find("setDesktopSyncFileState") == std::string::npos) continue;
        const auto end = script.find(";\n  try", start);
        // The 14 skipped characters are the length of "const state = "; what remains up to the
        // semicolon is bare JSON.
        out.push_back(Json::parse(script.substr(start + 14, end - start - 14)));
      }
      return out;
    };
    // The quote and the backslash must come through escaped, or the state could not be parsed back
    // out of the script.
    EXPECT_EQ(push("home", "F\"1\\", "c1").json_text, "null");
    ASSERT_EQ(pushed_states().size(), 1u);
    EXPECT_EQ(pushed_states()[0].dump(),
              R"({"folderReference":"F\"1\\","creationReference":"c1","state":"unknown","fileName":null})");

    auto ledger = engine.ledger();
    ASSERT_TRUE(ledger);
    for (auto [sqid, state] : {std::pair{"c1", "evicted"}, std::pair{"c2", "done"}, std::pair{"c3", "in_progress"}}) {
      auto conn = sync_ledger_connection(**ledger);
      // The stored path has a folder in front, sub/c1.png, so the later c1.png shows that only its
      // last component reaches the page.
      ASSERT_TRUE(ledger_execute(**conn,
                                 "INSERT INTO entries (folder_reference, direction, creation_sqid, local_rel_path, "
                                 "state, created_at, updated_at) VALUES ('F', 'down', ?1, ?2, ?3, 0, 0)",
                                 {sqid, std::string("sub/") + sqid + ".png", state}));
    }
    for (const char* creation : {"c1", "c2", "c3", "c4"}) EXPECT_EQ(push("home", "F", creation).json_text, "null");
    const auto states = pushed_states();
    // One push before the rows and four after them, so c1 to c4 sit at indexes 1 to 4.
    ASSERT_EQ(states.size(), 5u);
    // An evicted row reads as unknown, like a missing one, but keeps its file name; c4, with no
    // row, has null.
    EXPECT_EQ(states[1]["state"], "unknown");
    EXPECT_EQ(states[1]["fileName"], "c1.png");
    EXPECT_EQ(states[2]["state"], "synced");
    EXPECT_EQ(states[3]["state"], "syncing");
    EXPECT_EQ(states[4]["state"], "unknown");
    EXPECT_TRUE(states[4]["fileName"].is_null());
  });
}

TEST(SyncOpenItemsPush, TheScriptIsTheTemplateWithTheStateInPlace) {
  EXPECT_EQ(push_file_state_script(R"({"a":1})"),
            "(() => {\n  const state = {\"a\":1};\n  try {\n    window.__tessaranDesktopSync && "
            "window.__tessaranDesktopSync.setDesktopSyncFileState(state);\n  } catch (_e) {\n  }\n})();\n");
  // A state that holds the placeholder's text is inserted once, never scanned again.
  EXPECT_THAT(push_file_state_script("\"__STATE_JSON__\""), HasSubstr("const state = \"__STATE_JSON__\";"));
}

}  // namespace
}  // namespace tessaran::sync
