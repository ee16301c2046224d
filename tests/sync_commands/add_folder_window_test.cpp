// The add-folder window's commands: the preselection's checks, the pending request
// taken once, and the proposed local parent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../framework/framework_fixture.h"
#include "sync_program.h"

namespace tessaran::sync {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class SyncAddFolderWindow : public framework::testing::FrameworkTest {};

// An unusable preselection must not keep the pane from opening, so the answer is "true" in all
// eight accepted calls and the difference shows in what the pane receives.
TEST_F(SyncAddFolderWindow, PreselectionsAreCheckedAndInvalidOnesDropped) {
  std::vector<std::optional<AddFolderRequest>> shown;
  SyncCommandNeighbours neighbours;
  neighbours.show_sync_pane = [&](const framework::App&, std::optional<AddFolderRequest> r) {
    shown.push_back(std::move(r));
    return true;
  };
  ASSERT_TRUE(add_sync_commands(commands, neighbours));
  access->grant("*", "main");
  build();
  open_window("main");
  auto open = [&](Json payload) { return desktop.call("main", "sync_open_window", payload); };
  EXPECT_EQ(open(Json::object()).json_text, "true");
  EXPECT_EQ(open({{"preselect", nullptr}}).json_text, "true");
  const std::string long_name(513, 'n');
  // The first entry names its fields out of order and the second is an array, read in the order
  // folderReference, folderName, projectReference, projectName; both give the same request. The
  // third has a project name of plain and ideographic spaces, which counts as empty.
  const std::vector<Json> payloads = {
      {{"preselect", {{"projectName", "P"}, {"folderReference", "f"}, {"folderName", "F"}, {"projectReference", "p"}}}},
      {{"preselect", {"f", "F", "p", "P"}}},
      {{"preselect", {"f", "F", "p", " \u3000 "}}},
      {{"preselect", {"f", long_name, "p", "P"}}},
      {{"preselect", {"f", std::string(512, 'n'), "p", "P"}}},
      {{"preselect", {"", "F", "p", " "}}},
  };
  for (const Json& payload : payloads) EXPECT_EQ(open(payload).json_text, "true");
  const AddFolderRequest expected{"f", "F", "p", "P"};
  // Two opening calls plus six payloads make eight, so payload i lands in shown[i + 2]: the
  // 513-byte name is shown[5] and is dropped, the 512-byte one is shown[6] and is kept.
  ASSERT_EQ(shown.size(), 8u);
  EXPECT_EQ(shown[0], std::nullopt);
  EXPECT_EQ(shown[1], std::nullopt);
  EXPECT_EQ(shown[2], expected);
  EXPECT_EQ(shown[3], expected);
  EXPECT_EQ(shown[4], std::nullopt);
  EXPECT_EQ(shown[5], std::nullopt);
  EXPECT_EQ(shown[6], (AddFolderRequest{"f", std::string(512, 'n'), "p", "P"}));
  EXPECT_EQ(shown[7], std::nullopt);
  EXPECT_EQ(add_folder_request_problem({"f", "F", "p", " "}), "projectName is empty");
  EXPECT_EQ(add_folder_request_problem({"f", long_name, "p", "P"}), "folderName is longer than 512 bytes");
  // Both the first and the last field are empty here, and the problem reported is the first one in
  // field order.
  EXPECT_EQ(add_folder_request_problem({"", "F", "p", " "}), "folderReference is empty");

  // Wrong shapes rather than wrong values: an array one element short, an object with fields
  // missing, a number where the project name belongs, and a bare number. These are refused while
  // decoding, so the count of shown panes stays at eight.
  for (const Json& bad : {Json{"f", "F", "p"}, Json{{"folderReference", "f"}}, Json{"f", "F", "p", 4}, Json(7)}) {
    auto answer = open({{"preselect", bad}});
    EXPECT_THAT(error(answer), StartsWith("invalid args `preselect` for command `sync_open_window`")) << bad;
  }
  EXPECT_EQ(shown.size(), 8u);
}

// Pages send text; a listed key given twice is refused, not read as its last value.
TEST_F(SyncAddFolderWindow, AKeyGivenTwiceIsRefused) {
  int shown = 0;
  SyncCommandNeighbours neighbours;
  // The comma operator counts the call and then returns true, so the count tells whether a refused
  // payload got as far as the pane.
  neighbours.show_sync_pane = [&](const framework::App&, std::optional<AddFolderRequest>) { return ++shown, true; };
  ASSERT_TRUE(add_sync_commands(commands, neighbours));
  access->grant("*", "main");
  build();
  open_window("main");
  // Sends the payload as text, because a Json object holds one value per key and would lose the
  // repeated key before it was sent.
  auto send = [&](const std::string& command, const std::string& text) {
    auto pending = desktop.invoke_raw("main", command, text);
    EXPECT_TRUE(desktop.wait_until([&] { return pending->ready(); }));
    return pending->get();
  };
  auto preselect = send("sync_open_window", R"({"preselect":{"folderReference":"f","folderName":"F","folderName":"G",)"
                                            R"("projectReference":"p","projectName":"P"}})");
  EXPECT_EQ(error(preselect), "invalid args `preselect` for command `sync_open_window`: duplicate field `folderName`");
  EXPECT_EQ(shown, 0);
  auto filters = send("sync_set_link_filters", R"({"folderReference":"R1","filters":{"images":true,"images":false}})");
  EXPECT_EQ(error(filters), "invalid args `filters` for command `sync_set_link_filters`: duplicate field `images`");
  // A key given once, or a key the record does not list given twice, reads as before.
  auto once = send("sync_open_window", R"({"preselect":{"folderReference":"f","folderName":"F","projectReference":"p",)"
                                       R"("projectName":"P","note":1,"note":2}})");
  EXPECT_EQ(once.json_text, "true");
  EXPECT_EQ(shown, 1);
}

// The pending request is a single slot, not a queue: storing f2 replaces f1, and taking it leaves
// null rather than bringing f1 back.
TEST(SyncAddFolderPending, TakenOnceTheLastStoredWinsAndTheSuggestedParent) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    EXPECT_EQ(sync.call("sync_take_pending_add_folder").json_text, "null");
    store_pending_add_folder(engine, {"f1", "F1", "p", "P"});
    store_pending_add_folder(engine, {"f2", "F2", "p", "P"});
    EXPECT_EQ(sync.call("sync_take_pending_add_folder").json_text,
              R"({"folderReference":"f2","folderName":"F2","projectReference":"p","projectName":"P"})");
    EXPECT_EQ(sync.call("sync_take_pending_add_folder").json_text, "null");

    const stdfs::path home = sync.program.home.root();
    const std::string fallback = Json((home / "Tessaran").string()).dump();
    stdfs::create_directories(home / "Chosen");
    std::ofstream(home / "file.txt") << "x";
    auto suggested = [&](Json payload) { return sync.call("sync_suggested_local_parent", payload).json_text; };
    EXPECT_EQ(suggested(Json::object()), fallback);
    EXPECT_EQ(suggested({{"remembered", nullptr}}), fallback);
    // Spaces around the remembered path are trimmed before it is checked, and the answer is the
    // trimmed path.
    EXPECT_EQ(suggested({{"remembered", "  " + (home / "Chosen").string() + " "}}),
              Json((home / "Chosen").string()).dump());
    // A file, a relative path, a missing folder and blank text all lead to the fallback. "Chosen"
    // is refused although home has a folder of that name, since a remembered path must be
    // absolute.
    for (const std::string& unusable :
         {(home / "file.txt").string(), std::string("Chosen"), (home / "missing").string(), std::string("   ")}) {
      EXPECT_EQ(suggested({{"remembered", unusable}}), fallback) << unusable;
    }
    // Suggesting the fallback must not create it; the folder is still absent after all these
    // calls.
    EXPECT_FALSE(stdfs::exists(home / "Tessaran"));
  });
}

}  // namespace
}  // namespace tessaran::sync
