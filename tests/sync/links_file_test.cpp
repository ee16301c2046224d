/*
 * These tests pin down how sync links are stored on disk and read back. The writing half saves
 * links in a temporary folder and compares the file with golden text byte for byte, or makes a
 * write fail and looks at what is left. The reading half feeds hand-built JSON to the reader and
 * tells two outcomes apart: a broken link is skipped with a message while its neighbours stay, but
 * a broken outer structure makes the whole file unreadable. The last tests cover the filters as a
 * command argument and the expansion of a recursive link into its units.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/fs/faulty.h"
#include "fake_clock.h"
#include "sync/engine/links_file.h"
#include "temp_home.h"

namespace tessaran::sync {
namespace {

namespace stdfs = std::filesystem;

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sets just the members a link needs and leaves the rest at their defaults, so the golden text
// below also pins those defaults. The quotes in the folder name make the writer escape something.
SyncLink bare_link() {
  SyncLink link;
  link.folder_reference = "F1";
  link.folder_name = "Beach \"2024\"";
  link.project_reference = "P1";
  link.project_name = "Holiday";
  link.local_path = "/home/u/Beach";
  link.created_at = 1'700'000'000;
  return link;
}

// Unset optionals are written as null, but a link without a folder identity gets no
// `folderIdentity` member at all. The text ends at the closing brace with no newline, and the
// comparison is exact, so a change of member order, indent or default fails the test.
constexpr std::string_view kBareLinkFile = R"({
  "version": 1,
  "links": [
    {
      "folderReference": "F1",
      "folderName": "Beach \"2024\"",
      "projectReference": "P1",
      "projectName": "Holiday",
      "projectType": null,
      "ownerUserId": null,
      "localPath": "/home/u/Beach",
      "volumeRoot": null,
      "paused": false,
      "createdAt": 1700000000,
      "recursive": false,
      "maxBytes": null,
      "filters": {
        "images": true,
        "video": true,
        "audio": true,
        "models": true,
        "designs": false,
        "maxFileBytes": null,
        "statusIds": [],
        "restrictStatuses": false,
        "tagIds": [],
        "restrictTags": false,
        "likedOnly": false,
        "excludeUploads": false
      }
    }
  ]
})";

TEST(SyncLinksFile, GoldenBytesAndRoundTrip) {
  testing::TempDir dir;
  const stdfs::path file = sync_links_path(dir.path() / "app");

  ASSERT_TRUE(write_sync_links(file, {}));
  EXPECT_EQ(read_file(file), "{\n  \"version\": 1,\n  \"links\": []\n}");

  ASSERT_TRUE(write_sync_links(file, {bare_link()}));
  EXPECT_EQ(read_file(file), kBareLinkFile);
  // The temporary sibling used for the write must be gone once the write has succeeded.
  EXPECT_FALSE(stdfs::exists(dir.path() / "app" / "sync-links.json.tmp"));

  // Every optional gets a value here, with numbers at the ends of their ranges. The largest
  // unsigned 64-bit number would be damaged by a detour through a signed integer or a double.
  SyncLink full = bare_link();
  full.project_type = "project_default";
  full.owner_user_id = "42";
  full.volume_root = "/media/disk";
  full.paused = true;
  full.created_at = -5;
  full.recursive = true;
  full.max_bytes = 18'446'744'073'709'551'615ULL;
  full.filters.designs = true;
  // Zero is a real limit and must come back as zero, not as the null that means no limit was set.
  full.filters.max_file_bytes = 0;
  // The smallest 64-bit integer is written as a subtraction because its positive counterpart does
  // not fit the signed type, so the plain literal would not work.
  full.filters.status_ids = {-9'223'372'036'854'775'807LL - 1, 7};
  full.filters.tag_ids = {3};
  full.filters.liked_only = true;
  full.folder_identity = LinkedFolderId{18'446'744'073'709'551'615ULL, 42};
  // The bare link goes first, so its unset members must come back unset even with a full link in
  // the same file, and the order of the links must hold.
  ASSERT_TRUE(write_sync_links(file, {bare_link(), full}));
  const SyncLinksRead back = read_sync_links_text(read_file(file));
  EXPECT_FALSE(back.unreadable) << back.error;
  EXPECT_TRUE(back.skipped.empty());
  EXPECT_EQ(back.version, 1u);
  ASSERT_EQ(back.links.size(), 2u);
  EXPECT_EQ(back.links[0], bare_link());
  EXPECT_EQ(back.links[1], full);
}

TEST(SyncLinksFile, WriterRefusesTextThatIsNotUtf8AndRelativePaths) {
  testing::TempDir dir;
  const stdfs::path file = sync_links_path(dir.path());
  SyncLink link = bare_link();
  // The byte 0xFF cannot occur in valid UTF-8, so the name has no JSON form and the write has to
  // fail.
  link.folder_name = "bad \xff";
  auto written = write_sync_links(file, {link});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("Could not serialize the sync links: ")) << written.error();
  link = bare_link();
  link.local_path = "Beach";
  EXPECT_FALSE(write_sync_links(file, {link}));
  // Checked after both refusals: neither may leave a file behind, not even an empty one.
  EXPECT_FALSE(stdfs::exists(file));
}

TEST(SyncLinksFile, FailedRenameKeepsTheOldFileAndNoTemp) {
  testing::TempDir dir;
  const stdfs::path file = sync_links_path(dir.path());
  ASSERT_TRUE(write_sync_links(file, {bare_link()}));
  // Wraps the real file system, so the write really happens up to the rename, and just that step
  // reports an I/O error.
  fs::FaultyFileSystem faulty(fs::real_file_system());
  fs::Fault fault;
  fault.op = fs::Op::Rename;
  fault.error = EIO;
  faulty.add(fault);
  SyncLink other = bare_link();
  other.folder_reference = "F2";
  auto written = write_sync_links(file, {other}, faulty);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("Could not save the sync links: ")) << written.error();
  // The new content reaches the real name by the rename alone. When that fails, the file still
  // holds F1 and not F2, and the temporary file is cleaned up.
  EXPECT_EQ(read_file(file), kBareLinkFile);
  EXPECT_FALSE(stdfs::exists(dir.path() / "sync-links.json.tmp"));
}

// One link in the file with `link` as its JSON text.
std::string file_with(std::string_view link) { return "{\"version\":1,\"links\":[" + std::string(link) + "]}"; }

// The closing brace is left off on purpose, so that `link_with` can append further members.
constexpr std::string_view kMinimalLink =
    R"({"folderReference":"F","folderName":"N","projectReference":"P","projectName":"Q",)"
    R"("localPath":"/x/y","paused":false,"createdAt":5)";

// With an empty `extra` no comma is added, as JSON allows none before the closing brace.
// `link_with` given `"maxBytes":-1` ends in `"createdAt":5,"maxBytes":-1}`.
std::string link_with(std::string_view extra) {
  return std::string(kMinimalLink) + (extra.empty() ? "" : ",") + std::string(extra) + "}";
}

TEST(SyncLinksReader, OneBadLinkIsSkippedAndTheOthersKept) {
  struct Case {
    std::string name;
    std::string link;
    std::string error_part;
  };
  // `link_with` can only add members, so cases that drop or change one spell out the whole link. A
  // positional link has 14 places: the surplus case gives 15 values, and the short one stops after
  // 9, just before `createdAt`, which is required.
  const std::vector<Case> bad = {
      {"duplicate key", link_with(R"("paused":true)"), "duplicate field `paused`"},
      {"fractional createdAt",
       R"({"folderReference":"F","folderName":"N","projectReference":"P","projectName":"Q",)"
       R"("localPath":"/x/y","paused":false,"createdAt":1.5})",
       "invalid type"},
      {"negative size", link_with(R"("maxBytes":-1)"), "-1"},
      {"string in statusIds", link_with(R"("filters":{"statusIds":[1,"2"]})"), "invalid type"},
      {"missing paused",
       R"({"folderReference":"F","folderName":"N","projectReference":"P","projectName":"Q",)"
       R"("localPath":"/x/y","createdAt":5})",
       "missing field `paused`"},
      {"relative localPath",
       R"({"folderReference":"F","folderName":"N","projectReference":"P","projectName":"Q",)"
       R"("localPath":"x/y","paused":false,"createdAt":5})",
       "not absolute"},
      {"dot-dot in localPath",
       R"({"folderReference":"F","folderName":"N","projectReference":"P",)"
       R"("projectName":"Q","localPath":"/x/../y","paused":false,"createdAt":5})",
       "link #1 has a `.`/`..` component in its folder; skipping it"},
      {"surplus positional value", R"(["F","N","P","Q",null,null,"/x",null,false,5,false,null,{},null,1])",
       "trailing characters"},
      {"short positional", R"(["F","N","P","Q",null,null,"/x",null,false])", "invalid length"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    // The good link comes first and the bad one second. Links are counted from zero, which is why
    // the messages speak of link #1.
    const SyncLinksRead read = read_sync_links_text(file_with(link_with("") + "," + c.link));
    EXPECT_FALSE(read.unreadable) << read.error;
    ASSERT_EQ(read.links.size(), 1u);
    EXPECT_EQ(read.links[0].folder_reference, "F");
    ASSERT_EQ(read.skipped.size(), 1u);
    EXPECT_NE(read.skipped[0].find(c.error_part), std::string::npos) << read.skipped[0];
    // A dotted folder path has a message of its own; the other cases share the "is unreadable"
    // opening.
    if (!read.skipped[0].starts_with("link #1 has a `.`/`..` component")) {
      EXPECT_TRUE(read.skipped[0].starts_with("link #1 is unreadable (")) << read.skipped[0];
    }
  }
}

TEST(SyncLinksReader, DefaultsPositionalFormsAndUnknownMembers) {
  // The file itself is positional here: version 2, then the list of links. The second link stops
  // after its tenth value, `createdAt`, and the third gives its filters as a list that stops after
  // `restrictStatuses`. Places left out at the end take their defaults, and unknown members such
  // as `extra` and `x` are ignored.
  const SyncLinksRead read = read_sync_links_text(
      R"([2, [)" + link_with(R"("extra":{"a":[1]},"filters":{"images":false,"x":1})") +
      R"(, ["F2","N","P","Q",null,"7","/z",null,true,-3], ["F3","N","P","Q","t",null,"/z",null,false,0,true,9,)"
      R"([true,true,true,true,true,100,[1],true]]]])");
  ASSERT_FALSE(read.unreadable) << read.error;
  EXPECT_EQ(read.version, 2u);
  ASSERT_EQ(read.links.size(), 3u) << (read.skipped.empty() ? "" : read.skipped[0]);
  EXPECT_FALSE(read.links[0].filters.images);
  EXPECT_TRUE(read.links[0].filters.video);
  // Designs are the one kind of file that is off unless asked for.
  EXPECT_FALSE(read.links[0].filters.designs);
  EXPECT_FALSE(read.links[0].recursive);
  EXPECT_EQ(read.links[1].owner_user_id, "7");
  EXPECT_TRUE(read.links[1].paused);
  EXPECT_EQ(read.links[1].created_at, -3);
  EXPECT_EQ(read.links[1].filters, SyncFilters{});
  EXPECT_TRUE(read.links[2].recursive);
  EXPECT_EQ(read.links[2].max_bytes, 9u);
  EXPECT_TRUE(read.links[2].filters.designs);
  EXPECT_EQ(read.links[2].filters.max_file_bytes, 100u);
  EXPECT_EQ(read.links[2].filters.status_ids, std::vector<std::int64_t>{1});
  EXPECT_TRUE(read.links[2].filters.restrict_statuses);
  EXPECT_FALSE(read.links[2].filters.liked_only);
  EXPECT_EQ(read.links[0].folder_identity, std::nullopt);
}

// A link's folder identity: absent (an older version's file) or null is none; given, both
// numbers, as members or positionally; a broken one skips that link alone.
TEST(SyncLinksReader, FolderIdentity) {
  const SyncLinksRead read =
      read_sync_links_text(R"({"links":[)" + link_with(R"("folderIdentity":null)") + "," +
                           link_with(R"("folderIdentity":{"inode":7,"device":2049,"more":1})") +
                           R"(,["F3","N","P","Q",null,null,"/z",null,false,0,false,null,{},[1,2]],)" +
                           link_with(R"("folderIdentity":{"device":1})") + "]}");
  ASSERT_FALSE(read.unreadable) << read.error;
  ASSERT_EQ(read.links.size(), 3u);
  EXPECT_EQ(read.links[0].folder_identity, std::nullopt);
  // The members are matched by name, so inode before device in the text makes no difference. The
  // positional form below has the device first: [1,2] is device 1, inode 2.
  EXPECT_EQ(read.links[1].folder_identity, (LinkedFolderId{2049, 7}));
  EXPECT_EQ(read.links[2].folder_identity, (LinkedFolderId{1, 2}));
  ASSERT_EQ(read.skipped.size(), 1u);
  // The fourth link gives a device without an inode, and the message has to name the missing
  // member.
  EXPECT_NE(read.skipped[0].find("inode"), std::string::npos) << read.skipped[0];
}

TEST(SyncLinksReader, WholeFileUnreadable) {
  // Each text breaks the outer structure: trailing text, a repeated key, a version that is
  // negative, fractional or one past the 32-bit range (4294967296), `links` of the wrong type, a
  // third positional value, or an unclosed brace. No link may be kept from any of them.
  for (std::string_view text :
       {R"({"version":1,"links":[]} x)", R"({"version":1,"version":1})", R"({"version":-1})",
        R"({"version":4294967296})", R"({"version":1.0})", R"({"links":{}})", R"("links")", R"([1,[],3])", "{"}) {
    SCOPED_TRACE(text);
    const SyncLinksRead read = read_sync_links_text(text);
    EXPECT_TRUE(read.unreadable);
    EXPECT_TRUE(read.links.empty());
  }
  // An empty object is readable all the same: the version falls back to 0.
  const SyncLinksRead empty = read_sync_links_text("{}");
  EXPECT_FALSE(empty.unreadable);
  EXPECT_EQ(empty.version, 0u);
}

TEST(SyncLinksReader, LoadKeepsACopyOfAFileThatLostLinks) {
  testing::TempDir dir;
  // Not passed to anything, but the expected name of the copy holds a fixed number of seconds, so
  // the time has to stand still during the load.
  testing::FakeClock clock;
  const stdfs::path file = sync_links_path(dir.path());
  // A file that does not exist yet simply gives no links.
  EXPECT_TRUE(load_sync_links(file).links.empty());

  // The second link has nothing but its folder reference, so the reader skips it and one link is
  // lost.
  const std::string text = file_with(link_with("") + R"(,{"folderReference":"G"})");
  std::ofstream(file, std::ios::binary) << text;
  const auto links = load_sync_links(file).links;
  ASSERT_EQ(links.size(), 1u);
  const stdfs::path copy = dir.path() / "sync-links.unreadable-1700000000.json";
  ASSERT_TRUE(stdfs::exists(copy));
  // The copy holds the original text in full, so the skipped link can still be recovered from it.
  EXPECT_EQ(read_file(copy), text);
}

// As the commands read their `filters` member: from the arguments' text.
Result<SyncFilters> filters_from_text(std::string_view text) {
  auto reader = strict_json::Reader::from_text(text);
  return deserialize_sync_filters(reader);
}

TEST(SyncLinksFilters, DeserializeArgument) {
  auto filters = filters_from_text(R"({"designs":true,"tagIds":[4]})");
  ASSERT_TRUE(filters) << filters.error();
  EXPECT_TRUE(filters->designs);
  EXPECT_TRUE(filters->images);
  EXPECT_EQ(filters->tag_ids, std::vector<std::int64_t>{4});
  // A bare string is not a set of filters, and the message names the type that was expected.
  auto wrong = filters_from_text(R"("all")");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("struct SyncFilters"), std::string::npos) << wrong.error();
  EXPECT_FALSE(filters_from_text(R"({"maxFileBytes":-1})"));
  // A key given twice is seen in the text.
  EXPECT_FALSE(filters_from_text(R"({"designs":true,"designs":false})"));
}

TEST(SyncLinksUnits, ExpandFallsBackToTheLinkItself) {
  UnitTable table;
  SyncLink flat = bare_link();
  EXPECT_EQ(expand_link_units(table, flat), std::vector<SyncLink>{flat});
  // A recursive link without an entry in the table also stands for itself, so the caller gets one
  // unit rather than none.
  SyncLink deep = bare_link();
  deep.recursive = true;
  EXPECT_EQ(expand_link_units(table, deep), std::vector<SyncLink>{deep});
  SyncLink unit = deep;
  unit.folder_reference = "F1-sub";
  (**table.lock())["F1"] = {deep, unit};
  EXPECT_EQ(expand_link_units(table, deep).size(), 2u);
  // The flat link has the same reference, F1, as the entry in the table. It still expands to
  // itself alone, because `recursive` decides before the entry counts.
  EXPECT_EQ(expand_link_units(table, flat), std::vector<SyncLink>{flat});
}

}  // namespace
}  // namespace tessaran::sync
