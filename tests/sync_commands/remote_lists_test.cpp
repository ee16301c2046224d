// The Sync pane's listings against the stand-in product over TLS: projects, folders,
// a project's tags, the selection estimate; and the tag vocabulary's decoding.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sync/commands/remote_lists.h"
#include "sync_program.h"

namespace tessaran::sync {
namespace {

using namespace testing_support;
using testing::Reply;
using ::testing::StartsWith;

// Recursive and flat estimates both ask this one path. Scripted replies are handed out in the
// order they were scripted, so the estimate test has to script the reply for a recursive reference
// before the one for the flat references.
constexpr const char* kSnapshotPath = "/projects/bulk/folders/files/external-ids/recursive";

TEST(SyncRemoteListsSwitch, SyncDisabledRefusesBeforeAnyRequest) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    engine.sync_enabled = false;
    // The payloads are complete and well formed, so it is the switch that refuses them and not the
    // decoding, which runs first and would answer "invalid args".
    const std::pair<std::string, Json> calls[] = {
        {"sync_list_remote_projects", Json::object()},
        {"sync_list_remote_folders", {{"projectReference", "P1"}}},
        {"sync_list_project_tags", {{"projectReference", "P1"}}},
        {"sync_estimate_selection", {{"recursiveReferences", {"F1"}}, {"flatReferences", Json::array()}}},
    };
    for (const auto& [command, payload] : calls) EXPECT_EQ(sync.error(command, payload), "Sync is disabled") << command;
    // The argument is decoded first.
    EXPECT_THAT(sync.error("sync_list_remote_folders"), StartsWith("invalid args"));
    // Checked once after all five calls, so a request sent by one of them on its way to the
    // refusal shows up here, whatever its path.
    EXPECT_TRUE(sync.product.requests().empty());
  });
}

// The first listings are answered from the projects and folders added here. A scripted reply takes
// their place for one request, so each script has to be used up by the call it was written for, or
// it would answer a later one.
TEST(SyncRemoteListsPaging, ProjectsAndFoldersWithDuplicatesAnd404) {
  SyncProgram sync;
  sync.product.add_project("P1", "Holiday");
  sync.product.add_project("P2", "Work");
  sync.product.add_folder("F1", "Beach", "P1");
  sync.product.add_folder("F2", "Dunes", "P1");
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine&) {
    auto projects = sync.call("sync_list_remote_projects");
    ASSERT_TRUE(projects.ok) << projects.json_text;
    EXPECT_EQ(projects.json_text, R"({"data":[{"name":"Holiday","reference":"P1"},{"name":"Work","reference":"P2"}]})");

    auto folders = sync.call("sync_list_remote_folders", {{"projectReference", "P1"}});
    ASSERT_TRUE(folders.ok) << folders.json_text;
    EXPECT_EQ(Json::parse(folders.json_text)["data"].size(), 2u);
    // P2 exists without folders, while GONE on the next call does not exist at all. Both give the
    // same empty list, so a caller cannot tell them apart by the answer.
    EXPECT_EQ(sync.call("sync_list_remote_folders", {{"projectReference", "P2"}}).json_text, R"({"data":[]})");
    // An unknown project lists as empty; on the project list the same status fails.
    EXPECT_EQ(sync.call("sync_list_remote_folders", {{"projectReference", "GONE"}}).json_text, R"({"data":[]})");
    sync.product.script("GET", "/projects/folders/projects", Reply::json(404, R"({"message":"Not found."})"));
    EXPECT_THAT(sync.error("sync_list_remote_projects"), StartsWith("API error: HTTP 404"));

    // The same project on two pages is listed once; items without identity are kept.
    Json page1 = {{"data", Json::array()}, {"meta", {{"pagination", {{"last_page", "2"}}}}}};
    page1["data"].push_back({{"reference", "A"}});
    page1["data"].push_back({{"name", "anonymous"}});
    Json page2 = {{"data", {{{"reference", "A"}}, {{"reference", "B"}}, {{"name", "anonymous"}}}}};
    // The last page is given as the string "2" and has to be read as a number, or page 2 would not
    // be asked for and B would be missing. A is on both pages and stays at its first place. The
    // two "anonymous" items have no reference to compare, so both stay.
    sync.product.script("GET", "/projects/folders/projects", Reply::json(200, page1.dump()));
    sync.product.script("GET", "/projects/folders/projects", Reply::json(200, page2.dump()));
    EXPECT_EQ(sync.call("sync_list_remote_projects").json_text,
              R"({"data":[{"reference":"A"},{"name":"anonymous"},{"reference":"B"},{"name":"anonymous"}]})");
    // A failure on page 2 fails the whole listing; a session that ended says so.
    sync.product.script("GET", "/projects/folders/projects", Reply::json(200, page1.dump()));
    // Page 1 was read well, yet the answer is just the error and none of its items. A 401 gets
    // words of its own instead of the "API error: HTTP" form that the 404 above produced.
    sync.product.script("GET", "/projects/folders/projects", Reply::json(401, "{}"));
    EXPECT_EQ(sync.error("sync_list_remote_projects"), "the Tessaran session has expired");
  });
}

TEST(SyncRemoteListsTags, TheCommandAnswersCamelCaseAndErrorsAsTheirText) {
  SyncProgram sync;
  // Here data is a bare list, which is split by is_default: Done goes to the statuses and Red to
  // the tags. The other four items are dropped, for an id of 0, an id that is a string, a name of
  // null and a missing id. A null name drops the item, whereas an absent field, such as the color
  // of Red, becomes an empty string.
  sync.product.set_project_tags(
      "P1", R"({"data":[{"id":1,"name":"Done","normalized_name":"done","color":"#0f0","is_default":true},)"
            R"({"id":2,"name":"Red"},{"id":0,"name":"zero"},{"id":"3"},{"id":4,"name":null},{"name":"no id"}],)"
            R"("can_assign":true,"canAssign":false,"can_create":"yes","canCreate":true})");
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine&) {
    auto tags = sync.call("sync_list_project_tags", {{"projectReference", "P1"}});
    ASSERT_TRUE(tags.ok) << tags.json_text;
    // can_assign is true and wins over a canAssign of false. The string "yes" is no boolean, so
    // can_create is passed over and canCreate decides. The reply says nothing about managing the
    // vocabulary, which reads as false.
    EXPECT_EQ(tags.json_text,
              R"({"statuses":[{"id":1,"name":"Done","normalizedName":"done","color":"#0f0","isDefault":true}],)"
              R"("tags":[{"id":2,"name":"Red","normalizedName":"","color":"","isDefault":false}],)"
              R"("canAssign":true,"canCreate":true,"canManageVocabulary":false})");
    // Counted before the scripts below send more requests to the same path.
    EXPECT_EQ(sync.product.requests_to("/projects/P1/tags").size(), 1u);
    sync.product.script("GET", "/projects/P1/tags", Reply::too_many_requests("30"));
    EXPECT_EQ(sync.error("sync_list_project_tags", {{"projectReference", "P1"}}), "rate limited by the Tessaran API");
    sync.product.script("GET", "/projects/P1/tags", Reply::text(200, "not json"));
    EXPECT_THAT(sync.error("sync_list_project_tags", {{"projectReference", "P1"}}),
                StartsWith("API error: could not parse API response: "));
    // A reference that would name another endpoint is never sent.
    EXPECT_THAT(sync.error("sync_list_project_tags", {{"projectReference", ".."}}),
                StartsWith("API error: invalid API URL"));
  });
}

// An id has to be an integer that fits a signed 64-bit number: 9223372036854775808 is one past the
// largest and is dropped, as is 1.5, while 3 stays. An item may also be a list read by position:
// id, name, normalized name, color, default. [2] leaves the other fields at their empty values,
// but a sixth field drops the item.
TEST(SyncRemoteListsTags, DecodingTable) {
  struct Case {
    std::string what;
    std::string reply;
    std::string expected;
  };
  // What a reply with nothing usable decodes to: empty lists and false flags, not an error. Four
  // rows below expect it.
  const std::string empty =
      R"({"statuses":[],"tags":[],"canAssign":false,"canCreate":false,"canManageVocabulary":false})";
  // When data is a record, a flag missing there is taken from the top level: the first row gets
  // canCreate that way, while in the second a false inside data stands against a true outside. One
  // bad id in such a record, the string "7", discards the whole record, but in a bare data list it
  // costs just that item.
  const std::vector<Case> cases = {
      {"a data record, lists unchanged",
       R"({"data":{"statuses":[{"id":-1}],"tags":[{"id":5,"is_default":true}],"can_manage_vocabulary":true},"canCreate":true})",
       R"({"statuses":[{"id":-1,"name":"","normalizedName":"","color":"","isDefault":false}],)"
       R"("tags":[{"id":5,"name":"","normalizedName":"","color":"","isDefault":true}],)"
       R"("canAssign":false,"canCreate":true,"canManageVocabulary":true})"},
      {"data wins over the top level", R"({"data":{"canCreate":false},"canCreate":true})", empty},
      {"a refused data record falls back to the top", R"({"data":{"tags":[{"id":"7"}]},"can_assign":true})",
       R"({"statuses":[],"tags":[],"canAssign":true,"canCreate":false,"canManageVocabulary":false})"},
      {"the reply itself", R"({"statuses":[[9,"Nine","nine","#999",true]],"tags":[]})",
       R"({"statuses":[{"id":9,"name":"Nine","normalizedName":"nine","color":"#999","isDefault":true}],)"
       R"("tags":[],"canAssign":false,"canCreate":false,"canManageVocabulary":false})"},
      {"a bare array of tags", R"([{"id":1},{"id":2}])", empty},
      {"an empty array", "[]", empty},
      {"aliases given twice drop the element", R"({"data":[{"id":1,"isDefault":true,"is_default":true},{"id":2}]})",
       R"({"statuses":[],"tags":[{"id":2,"name":"","normalizedName":"","color":"","isDefault":false}],)"
       R"("canAssign":false,"canCreate":false,"canManageVocabulary":false})"},
      {"an id beyond 64 bits", R"({"data":[{"id":9223372036854775808},{"id":1.5},{"id":3}]})",
       R"({"statuses":[],"tags":[{"id":3,"name":"","normalizedName":"","color":"","isDefault":false}],)"
       R"("canAssign":false,"canCreate":false,"canManageVocabulary":false})"},
      {"too many positional fields", R"({"data":[[1,"a","b","c",false,"extra"],[2]]})",
       R"({"statuses":[],"tags":[{"id":2,"name":"","normalizedName":"","color":"","isDefault":false}],)"
       R"("canAssign":false,"canCreate":false,"canManageVocabulary":false})"},
      {"a number", "42", empty},
  };
  for (const Case& c : cases) {
    // Both functions are called directly, without an engine or product, so a row needs no more
    // than a reply. Comparing the dumped text also pins the order of the fields.
    const auto decoded = decode_project_tags_reply(nlohmann::json::parse(c.reply));
    EXPECT_EQ(project_tags_vocabulary_json(decoded).dump(), c.expected) << c.what;
  }
}

Json items(std::initializer_list<Json> list) { return Json{{"data", Json(list)}}; }
// A null path leaves relative_path out, which the estimate counts as the root. The external id is
// 1 throughout and the files still add up, so the count goes by items and not by distinct ids.
Json file_at(const char* path) {
  return path ? Json{{"external_id", 1}, {"relative_path", path}} : Json{{"external_id", 1}};
}

TEST(SyncRemoteListsEstimate, CountsCapsRefusalsAndTheLedgerAverage) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    // Gives success and failure as one string, so that either can be compared in a single line. A
    // failed call carries its message as a JSON string, hence the parse.
    auto estimate = [&](std::vector<std::string> recursive, std::vector<std::string> flat) {
      auto answer =
          sync.call("sync_estimate_selection", {{"recursiveReferences", recursive}, {"flatReferences", flat}});
      return answer.ok ? answer.json_text : "error: " + Json::parse(answer.json_text).get<std::string>();
    };
    EXPECT_EQ(estimate({}, {}), R"({"files":0,"folders":0,"truncated":false,"bytes":null})");
    EXPECT_TRUE(sync.product.requests_to(kSnapshotPath).empty());

    // Recursive: 2 root files, 3 in A, 4 in A/B (not counted), an empty C, an external id of null.
    sync.product.script("GET", kSnapshotPath,
                        Reply::json(200, items({file_at(nullptr),
                                                file_at("/"),
                                                file_at("A"),
                                                file_at("A/"),
                                                file_at("/A"),
                                                file_at("A/B"),
                                                file_at("A/B"),
                                                file_at("A/B/"),
                                                file_at("A/B/x"),
                                                {{"empty_folder", true}, {"relative_path", "C"}},
                                                {{"external_id", nullptr}, {"relative_path", "D"}}})
                                             .dump()));
    // Flat: root files only ("." counts as the root).
    sync.product.script(
        "GET", kSnapshotPath,
        Reply::json(200, items({file_at("."), file_at(nullptr), file_at("Sub"), file_at("Sub")}).dump()));
    // The recursive reply gives 2 + 3 files and the flat one 2, its two files in Sub left out,
    // which makes 7. "A", "A/" and "/A" are the same folder, and "/" is the root.
    EXPECT_EQ(estimate({"R1"}, {"L1", "L2"}), R"({"files":7,"folders":3,"truncated":false,"bytes":null})");
    const auto requests = sync.product.requests_to(kSnapshotPath);
    ASSERT_EQ(requests.size(), 2u);
    // R1 had a request of its own, while the flat references L1 and L2 share one, with the
    // brackets of the parameter name percent-encoded.
    EXPECT_EQ(requests[1].target.substr(requests[1].target.find('?')),
              "?folder_references%5B%5D=L1&folder_references%5B%5D=L2");

    // 30 recursive and 3 flat: the first 25 recursive only; 10 and 20: 10 + one of 15.
    sync.product.script("GET", kSnapshotPath, Reply::json(200, R"({"data":[]})"), 61);
    std::vector<std::string> thirty;
    for (int i = 0; i < 30; ++i) thirty.push_back("R" + std::to_string(i));
    const auto before = sync.product.requests_to(kSnapshotPath).size();
    EXPECT_EQ(estimate(thirty, {"a", "b", "c"}), R"({"files":0,"folders":0,"truncated":true,"bytes":null})");
    EXPECT_EQ(sync.product.requests_to(kSnapshotPath).size(), before + 25);
    // Twenty equal references: the 15 found below show that repeats are neither merged nor left
    // out of the cap.
    std::vector<std::string> twenty(20, "flat");
    EXPECT_EQ(estimate(std::vector<std::string>(thirty.begin(), thirty.begin() + 10), twenty),
              R"({"files":0,"folders":0,"truncated":true,"bytes":null})");
    const auto all = sync.product.requests_to(kSnapshotPath);
    ASSERT_EQ(all.size(), before + 36);
    std::string last = all.back().target;
    // Parameters are joined by "&", so 14 of them mean 15 references. The cap of 25 less the 10
    // recursive ones leaves 15 of the 20, and the 5 left out make the answer truncated.
    EXPECT_EQ(std::count(last.begin(), last.end(), '&') + 1, 15);
    // Exactly 25 references still fit, so this edge is not truncated.
    EXPECT_EQ(estimate(std::vector<std::string>(thirty.begin(), thirty.begin() + 25), {}),
              R"({"files":0,"folders":0,"truncated":false,"bytes":null})");

    // A refused tree truncates and counts nothing; any other refusal fails the call.
    sync.product.script("GET", kSnapshotPath, Reply::json(200, items({file_at(nullptr)}).dump()));
    sync.product.script("GET", kSnapshotPath, Reply::json(422, R"({"message":"too big"})"));
    EXPECT_EQ(estimate({"R1", "R2"}, {}), R"({"files":1,"folders":0,"truncated":true,"bytes":null})");
    sync.product.script("GET", kSnapshotPath, Reply::json(404, R"({"message":"Not found."})"));
    EXPECT_THAT(estimate({"R1", "R2"}, {}), StartsWith("error: API error: HTTP 404"));

    // The ledger's average: 19 finished downloads are not enough, 20 are.
    auto ledger = engine.ledger();
    ASSERT_TRUE(ledger);
    // Adds a finished download straight to the ledger; n keeps the paths distinct. An ASSERT in a
    // lambda returns from the lambda alone, so the test body would run on after a failed insert.
    auto add_done = [&](int n, std::int64_t size) {
      auto conn = sync_ledger_connection(**ledger);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(ledger_execute(**conn,
                                 "INSERT INTO entries (folder_reference, local_rel_path, direction, state, size, "
                                 "created_at, updated_at) VALUES ('F', ?1, 'down', 'done', ?2, 0, 0)",
                                 {"file" + std::to_string(n), size}));
    };
    for (int i = 0; i < 19; ++i) add_done(i, 50'000);
    // Two replies, one for the estimate before the twentieth row and one for the estimate after
    // it.
    sync.product.script("GET", kSnapshotPath, Reply::json(200, items({file_at(nullptr)}).dump()), 2);
    EXPECT_EQ(estimate({}, {"L"}), R"({"files":1,"folders":0,"truncated":false,"bytes":null})");
    add_done(19, 50'000);
    // 20 rows of 50,000 average 50,000, times 1 file. The rows belong to folder F and the
    // selection is L, so the average is taken over the ledger and not per selected folder.
    EXPECT_EQ(estimate({}, {"L"}), R"({"files":1,"folders":0,"truncated":false,"bytes":50000})");
  });
}

}  // namespace
}  // namespace tessaran::sync
