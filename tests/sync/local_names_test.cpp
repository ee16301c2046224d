// Plain functions of the local layer: remote names made local, the inside check,
// snapshot re-rooting, civil dates, volume space, hashes and extensions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "ledger_fixture.h"
#include "product_api/remote_folders.h"
#include "product_api/snapshots.h"
#include "sync/ledger/ledger_meta.h"
#include "sync/local/civil_date.h"
#include "sync/local/local_names.h"
#include "sync/local/volume_space.h"
#include "sync/transfer/download_utils.h"
#include "temp_home.h"

namespace tessaran::sync {
namespace {

using namespace product_api;

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::StartsWith;

TEST(RemoteNamesTest, ItemKeysAndFolderEntries) {
  EXPECT_EQ(item_reference(json{{"id", 7}}), "7");
  EXPECT_EQ(item_reference(json{{"id", "7"}}), "7");
  // The keys are tried in the order reference, uuid, id, and an empty string counts as absent.
  EXPECT_EQ(item_reference(json{{"reference", ""}, {"uuid", "u"}, {"id", 1}}), "u");
  EXPECT_EQ(item_reference(json{{"id", -5}}), "-5");
  // Fractions, booleans and null are no references; whole numbers and text are.
  EXPECT_EQ(item_reference(json{{"reference", 1.5}, {"uuid", true}, {"id", nullptr}}), std::nullopt);
  // One more than the largest signed 64-bit integer: no reference rather than a wrapped negative
  // one.
  EXPECT_EQ(item_reference(json{{"id", 9223372036854775808ULL}}), std::nullopt);
  EXPECT_EQ(item_reference(json::array({1})), std::nullopt);

  EXPECT_EQ(response_data_items(json::parse("[1,2]")).size(), 2u);
  EXPECT_EQ(response_data_items(json::parse(R"({"data":[1]})")).size(), 1u);
  // A list may sit one `data` deeper, but a list under another name, such as `items`, is not
  // looked for.
  EXPECT_EQ(response_data_items(json::parse(R"({"data":{"data":[1,2,3]}})")).size(), 3u);
  EXPECT_TRUE(response_data_items(json::parse(R"({"data":{"items":[1]}})")).empty());
  EXPECT_TRUE(response_data_items(json::parse("7")).empty());

  EXPECT_EQ(remote_folder_entry("A/B", json{{"id", 3}, {"title", "T"}}), (RemoteFolderEntry{"3", "T", "A/B/T"}));
  // An empty name counts as no name, and the substitute also becomes the path. Without any
  // reference, as below, there is no entry at all.
  EXPECT_EQ(remote_folder_entry("", json{{"id", 3}, {"name", ""}}),
            (RemoteFolderEntry{"3", "Untitled folder", "Untitled folder"}));
  EXPECT_EQ(remote_folder_entry("", json{{"name", "x"}}), std::nullopt);

  // Entries sort by path, not by name. Entries 1 and 4 share the path "b", and a tie broken by
  // name would put "B" first.
  std::vector<RemoteFolderEntry> entries = {{"1", "b", "b"}, {"2", "a", "a/x"}, {"3", "a", "a"}, {"4", "B", "b"}};
  sort_remote_folder_entries(entries);
  EXPECT_EQ(entries[0].reference, "3");
  EXPECT_EQ(entries[1].reference, "2");
  EXPECT_EQ(entries[2].reference, "1");  // equal paths keep their order
  EXPECT_EQ(entries[3].reference, "4");
}

TEST(RemoteNamesTest, SafeLocalNamesAndPaths) {
  // Some literals below are split in two because a hex escape takes in every hex digit that
  // follows: the "f" of "fdp" would otherwise become part of the escape.
  struct Case {
    const char* in;
    const char* out;
  };
  // Forbidden and control characters turn into one underscore each, and dots and spaces are then
  // trimmed from both ends. The order shows in " \t ": the tab becomes "_" first and survives the
  // trimming, while the em space is trimmed and leaves "untitled". The invisible marks that change
  // text direction are replaced too, so a name cannot display its extension reversed. Dots inside
  // a name stay.
  for (const Case& c :
       {Case{"a:b*c?d", "a_b_c_d"}, Case{"  name. . ", "name"}, Case{"...", "untitled"},
        Case{" \xE2\x80\x83 ", "untitled"}, Case{" \t ", "_"}, Case{"CON", "CON"}, Case{"tab\there", "tab_here"},
        Case{"x\xC2\x85y", "x_y"}, Case{"Été \"q\"", "Été _q_"}, Case{"a<>|/\\b", "a_____b"},
        Case{"dots .\xE2\x80\x83.", "dots"}, Case{".config", "config"}, Case{" ..x. ", "x"},
        Case{"\xE2\x80\xAE"
             "fdp.exe",
             "_fdp.exe"},
        Case{"a\xE2\x81\xA6"
             "b",
             "a_b"},
        Case{"q_.._.._outside_victim.png.q", "q_.._.._outside_victim.png.q"}}) {
    EXPECT_EQ(safe_local_name(c.in), c.out) << c.in;
  }
  // Here nothing left is reported as none, where `safe_local_name` gives "untitled".
  EXPECT_EQ(sanitize_name_chars(". ."), std::nullopt);
  // Both slashes separate. A part with nothing left after trimming, such as ".." or " . ", is
  // dropped and not called "untitled", so a remote path cannot climb out of its folder.
  EXPECT_EQ(local_rel_path_from_remote("a/../ . /b\\c:d"), fs::path("a") / "b" / "c_d");
  EXPECT_EQ(local_rel_path_from_remote(" /  / . "), fs::path());
  EXPECT_EQ(local_rel_path_from_remote(" x /y"), fs::path("x") / "y");
  EXPECT_EQ(local_rel_path_from_remote(".git/..hooks"), fs::path("git") / "hooks");

  EXPECT_EQ(file_name_text("/a/b/photo.png"), "photo.png");
  EXPECT_EQ(file_name_text("/"), "/");
  // With no proper last name to give, the whole text is returned; a trailing slash alone does not
  // count as that.
  EXPECT_EQ(file_name_text("a/.."), "a/..");
  EXPECT_EQ(file_name_text("a/"), "a");
  EXPECT_EQ(file_name_text("/a/b//"), "b");
  EXPECT_EQ(file_name_text("//"), "/");
  // A byte that is not UTF-8 becomes the replacement character, so the result can be shown as
  // text.
  EXPECT_EQ(file_name_text("bad\xFF.png"), "bad\xEF\xBF\xBD.png");
}

TEST(RemoteNamesTest, RelativePathInside) {
  tessaran::testing::TempDir temp;
  const fs::path root = temp.path() / "Photos";
  fs::create_directories(root / "sub");
  fs::create_directories(temp.path() / "PhotosOld");
  fs::create_directory_symlink(root, temp.path() / "link");

  EXPECT_TRUE(relative_path_inside(root, root / "sub"));
  // The path need not exist yet; its missing end is still placed below the root.
  EXPECT_TRUE(relative_path_inside(root, root / "new" / "deeper"));
  EXPECT_TRUE(relative_path_inside(temp.path() / "link", root / "sub"));  // the linked root resolves
  EXPECT_TRUE(relative_path_inside(root, root / "." / "sub"));

  // The root is not inside itself. "PhotosOld" begins with the same letters as "Photos", so a
  // plain text prefix would wrongly accept it, and "photos" differs in case.
  for (const fs::path& outside :
       {root, temp.path() / "PhotosOld" / "x", temp.path() / "other", temp.path() / "photos" / "sub"}) {
    auto result = relative_path_inside(root, outside);
    ASSERT_FALSE(result) << outside;
    EXPECT_EQ(result.error(), "\"" + outside.string() + "\" is not inside \"" + root.string() + "\"");
  }
  // Refused for their form alone: the first would lead back to a folder that really is inside.
  for (const fs::path& dotted : {root / "sub" / ".." / "sub", fs::path("./x")}) {
    auto result = relative_path_inside(root, dotted);
    ASSERT_FALSE(result) << dotted;
    EXPECT_EQ(result.error(), "\"" + dotted.string() + "\" contains a relative path component");
  }
}

TEST(SnapshotPrefixTest, ReRootsUnderAPrefix) {
  auto at = [](const char* path) { return SnapshotEntry{"id", std::string(path), true}; };
  // The prefix folder itself becomes the new root, which is an entry without a path. Slashes at
  // the ends do not matter.
  EXPECT_EQ(snapshot_item_under_prefix("A/B", at("/A/B/")), (SnapshotEntry{"id", std::nullopt, true}));
  EXPECT_EQ(snapshot_item_under_prefix("A/B", at("A/B/C")), (SnapshotEntry{"id", "C", true}));
  // The prefix has to end at a whole path part, so "A/BC" is not below "A/B".
  EXPECT_EQ(snapshot_item_under_prefix("A/B", at("A/BC")), std::nullopt);
  EXPECT_EQ(snapshot_item_under_prefix("A/B", at("A")), std::nullopt);
  EXPECT_EQ(snapshot_item_under_prefix("A/B", SnapshotEntry{"id", std::nullopt, true}), std::nullopt);
  // An empty prefix keeps the path and just strips the outer slashes.
  EXPECT_EQ(snapshot_item_under_prefix("", at("/x/y/")), (SnapshotEntry{"id", "x/y", true}));
  EXPECT_EQ(snapshot_item_under_prefix("a/b", at("A/B/C")), std::nullopt);  // case-sensitive
}

class SubtreeOwnerTest : public testing::LedgerFixture {};

TEST_F(SubtreeOwnerTest, WritesAndReplacesTheOwnerKey) {
  ASSERT_TRUE(set_subtree_owner(*ledger, "F9", "F1"));
  ASSERT_TRUE(set_subtree_owner(*ledger, "F9", "F2"));
  // Read by its raw key, which pins the spelling under which the owner is stored as well as the
  // replaced value.
  EXPECT_EQ(*get_meta_value(*ledger, "folder:F9:subtree_owner"), "F2");
}

TEST(CivilDateTest, DaysToDates) {
  struct Case {
    std::int64_t days;
    CivilDate date;
  };
  // Day 0 is 1970-01-01. For 11,016: 10,957 days lead to 2000-01-01, then 31 for January and 28
  // more reach the 29th of February. The negative cases step across the end of February in year 0,
  // a leap year here, and from year 0 to year -1.
  for (const Case& c : {Case{0, {1970, 1, 1}}, Case{-1, {1969, 12, 31}}, Case{11'016, {2000, 2, 29}},
                        Case{19'753, {2024, 1, 31}}, Case{2'932'896, {9999, 12, 31}}, Case{-719'468, {0, 3, 1}},
                        Case{-719'469, {0, 2, 29}}, Case{-719'529, {-1, 12, 31}}}) {
    EXPECT_EQ(civil_date_from_days(c.days), c.date) << c.days;
  }
  // The ends of the range give a date instead of overflowing.
  for (std::int64_t days : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    const CivilDate date = civil_date_from_days(days);
    EXPECT_GE(date.month, 1u);
    EXPECT_LE(date.month, 12u);
    EXPECT_GE(date.day, 1u);
    EXPECT_LE(date.day, 31u);
  }
  // The sign of the year shows that the result did not wrap round to the other end.
  EXPECT_GT(civil_date_from_days(std::numeric_limits<std::int64_t>::max()).year, 0);
  EXPECT_LT(civil_date_from_days(std::numeric_limits<std::int64_t>::min()).year, 0);
}

TEST(VolumeSpaceTest, MeasuresTheNearestExistingFolder) {
  tessaran::testing::TempDir temp;
  // None of the three folders exists, so the measurement has to walk up to the temporary folder.
  auto real = measure_volume_space(temp.path() / "a" / "b" / "c");
  ASSERT_TRUE(real) << real.error();
  // The real numbers depend on the machine, so only their relation can be checked.
  EXPECT_GT(real->total_bytes, 0u);
  EXPECT_LE(real->free_bytes, real->total_bytes);

  fs::path measured;
  // The probe is given the folder the walk settled on and records it, which shows where the walk
  // stopped.
  set_volume_space_probe_for_test([&](const fs::path& existing) -> Result<VolumeSpace> {
    measured = existing;
    return VolumeSpace{999'999'999, 2'000'000'000};
  });
  auto faked = measure_volume_space(temp.path() / "a" / "b" / "c");
  EXPECT_EQ(measured, temp.path());
  EXPECT_EQ(faked, (VolumeSpace{999'999'999, 2'000'000'000}));
  // The probe refers to a local variable of this test, so it must be removed before the test ends.
  set_volume_space_probe_for_test(nullptr);

  // The walk runs out of parts without finding a folder and does not fall back to the current one.
  auto relative = measure_volume_space("no-such-folder-here/x");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "no existing folder above no-such-folder-here/x to measure the volume of");
}

TEST(DownloadUtilsTest, HashesAndExtensions) {
  tessaran::testing::TempDir temp;
  const fs::path empty = temp.path() / "empty";
  std::ofstream(empty).close();
  EXPECT_EQ(*file_sha256_hex(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const fs::path big = temp.path() / "big";
  {
    // The inner scope closes the stream, so all the bytes are in the file before it is hashed. The
    // size is two blocks of 64 KiB and three bytes, so reading in such blocks ends with a short
    // one.
    std::ofstream out(big, std::ios::binary);
    out << std::string(65'536 * 2 + 3, 'a');
  }
  const std::string hash = *file_sha256_hex(big);
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_FALSE(*file_differs_from_hash(big, hash));
  std::string upper = hash;
  // `toupper` is undefined for negative values, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The hashes are compared as text, so the same hash in capitals counts as different. Callers
  // need to pass lower case.
  EXPECT_TRUE(*file_differs_from_hash(big, upper));
  // A folder or a missing file does not count as different and is no error here, whereas hashing a
  // missing file fails.
  EXPECT_FALSE(*file_differs_from_hash(temp.path(), hash));
  EXPECT_FALSE(*file_differs_from_hash(temp.path() / "missing", hash));
  EXPECT_FALSE(file_sha256_hex(temp.path() / "missing"));

  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // The extension is what follows the last dot, in lower case, once a web address has lost its
  // query and fragment. A slash after the dot means there is none. Other characters than letters
  // and digits are dropped, so "we bp" gives "webp" and the backslash in "b\c" vanishes.
  // "JPEG2000000" is cut to eight characters.
  for (const Case& c : {Case{"photo.JPG", "jpg"}, Case{"https://x/y/img.png?x=1#top", "png"},
                        Case{"archive.tar.gz", "gz"}, Case{".bashrc", "bashrc"}, Case{"README", std::nullopt},
                        Case{"name.", std::nullopt}, Case{"a.b/c", std::nullopt}, Case{"x.JPEG2000000", "jpeg2000"},
                        Case{"my file.we bp", "webp"}, Case{"a.b\\c", "bc"}}) {
    EXPECT_EQ(name_extension(c.in), c.out) << c.in;
  }
  // Capitals make no difference to this check.
  EXPECT_TRUE(is_unsupported_document_extension("PDF"));
  EXPECT_TRUE(is_unsupported_document_extension("Docx"));
  EXPECT_FALSE(is_unsupported_document_extension("png"));
  EXPECT_FALSE(is_unsupported_document_extension("glb"));
}

}  // namespace
}  // namespace tessaran::sync
