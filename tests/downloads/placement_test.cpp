// Placement: free names, no-replace installs, the copy across volumes, and the mark.

#include <sys/xattr.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/faulty.h"
#include "downloads/file_names.h"
#include "downloads/placement.h"
#include "temp_home.h"

namespace tessaran::downloads {
namespace {

namespace stdfs = std::filesystem;

// Replaces the whole content of an existing file. The temporary stream closes at the end of the
// statement, so the text can be read back on the next line.
void write(const stdfs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }
std::string read(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
// Returns nullopt for every failure, so a missing attribute, a file system without attributes and
// a value longer than 512 bytes look the same to the caller.
std::optional<std::string> xattr(const stdfs::path& path, const char* name) {
  char buffer[512];
  const auto got = ::getxattr(path.c_str(), name, buffer, sizeof buffer);
  if (got < 0) return std::nullopt;
  // The value carries no terminator, so the length has to come from the returned byte count.
  return std::string(buffer, static_cast<std::size_t>(got));
}
// Tries a real write, because support depends on the file system that holds the folder. The probe
// is removed again so that it doesn't show up in a later listing.
bool xattrs_supported(const stdfs::path& folder) {
  const auto probe = folder / ".xattr-probe";
  write(probe, "");
  const bool ok = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  stdfs::remove(probe);
  return ok;
}
std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : stdfs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order; sorting lets tests compare against a literal list.
  std::sort(out.begin(), out.end());
  return out;
}

class Placing : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(folder);
    stdfs::create_directories(staging);
  }
  // Uses one fixed path, so a second call overwrites a staged file that is still there. Tests that
  // stage several times rely on the previous placement having moved the file away.
  stdfs::path staged(std::string_view text) {
    auto path = staging / "tessaran-download-x.part";
    write(path, text);
    return path;
  }
  // Has to stay above the two paths: members are initialized in declaration order, and both call
  // home.root().
  testing::TempHome home;
  stdfs::path folder = home.root() / "Downloads";
  stdfs::path staging = home.root() / "staging";
};

TEST_F(Placing, FreeNamesAreNumberedBeforeTheExtension) {
  write(folder / "clip.mp4", "");
  EXPECT_EQ(free_download_path(folder, "clip.mp4"), folder / "clip (1).mp4");
  write(folder / "clip (1).mp4", "");
  EXPECT_EQ(free_download_path(folder, "clip.mp4"), folder / "clip (2).mp4");
  write(folder / "archive.tar.gz", "");
  // Only the part after the last dot counts as the extension, so the number lands after ".tar".
  EXPECT_EQ(free_download_path(folder, "archive.tar.gz"), folder / "archive.tar (1).gz");
  write(folder / ".profile", "");
  // A leading dot starts the stem, not an extension, so the number goes at the end.
  EXPECT_EQ(free_download_path(folder, ".profile"), folder / ".profile (1)");
  write(folder / "notes", "");
  EXPECT_EQ(free_download_path(folder, "notes"), folder / "notes (1)");
  // A dangling link is taken too; a name is never more than one component.
  stdfs::create_symlink(home.root() / "nowhere", folder / "link.txt");
  EXPECT_EQ(free_download_path(folder, "link.txt"), folder / "link (1).txt");
  EXPECT_EQ(free_download_path(folder, "../escape.txt"), folder / ".._escape.txt");
}

TEST_F(Placing, WithEveryNumberTakenARandomSuffixIsUsed) {
  write(folder / "a.txt", "");
  // Together with the plain name this occupies 1000 names, "a.txt" and "a (1).txt" to "a
  // (999).txt".
  for (int n = 1; n <= 999; ++n) write(folder / ("a (" + std::to_string(n) + ").txt"), "");
  const auto free = free_download_path(folder, "a.txt");
  ASSERT_TRUE(free) << free.error();
  EXPECT_THAT(free->filename().string(), ::testing::MatchesRegex("a \\([0-9a-f]{8}\\)\\.txt"));
  // The call only proposes a path and creates nothing there, so another file can still take the
  // name before it is used.
  EXPECT_FALSE(stdfs::exists(*free));
}

// A name cut to 255 bytes keeps its number: cutting the number would make every try the
// taken name again.
TEST_F(Placing, ALongTakenNameIsNumberedInItsStem) {
  const std::string stem(300, 'L');
  struct Case {
    std::string name;
    std::string first_free;
  };
  const std::string long_extension(250, 'e');
  // " (1)" takes 4 of the 255 bytes, leaving 251 for the stem, or 247 when ".mp4" is kept as well.
  // In the third case the name is 252 bytes and would fit uncut, but not with a number; its
  // 250-byte extension is too long to keep, so the whole name is cut to 251 like a stem. In the
  // last case "é" fills bytes 251 and 252, so the stem stops at 250 and the result has 254 bytes.
  for (const auto& c : std::vector<Case>{
           {stem, std::string(251, 'L') + " (1)"},
           {stem + ".mp4", std::string(247, 'L') + " (1).mp4"},
           {"x." + long_extension, ("x." + long_extension).substr(0, 251) + " (1)"},
           // The cut falls inside "é": the stem ends before it.
           {std::string(250, 'L') + "\xc3\xa9" + std::string(50, 'L'), std::string(250, 'L') + " (1)"},
       }) {
    SCOPED_TRACE(c.name.substr(0, 12));
    // The file must be created under the cut name, since that is the one the search finds taken.
    const auto cut = one_component_name(c.name);
    ASSERT_LE(cut.size(), kMaxFileNameBytes);
    write(folder / cut, "");
    auto first = free_download_path(folder, c.name);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->filename().string(), c.first_free);
    write(*first, "");
    auto second = free_download_path(folder, c.name);
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(*second, *first);
    EXPECT_LE(second->filename().string().size(), kMaxFileNameBytes);
  }
}

TEST_F(Placing, AnAutomaticNameNeverReplacesAFileThatAppearedMeanwhile) {
  write(folder / "clip.mp4", "earlier");
  auto placed = place_downloaded_file(staged("new"), folder / "clip.mp4", Placement::NoReplace);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(*placed, folder / "clip (1).mp4");
  EXPECT_EQ(read(folder / "clip.mp4"), "earlier");
  EXPECT_EQ(read(*placed), "new");
  // Another download took the numbered name first: the next number, not "clip (1) (1).mp4".
  auto raced = place_downloaded_file(staged("third"), folder / "clip (1).mp4", Placement::NoReplace);
  ASSERT_TRUE(raced) << raced.error();
  EXPECT_EQ(*raced, folder / "clip (2).mp4");
  // Removed so that the final listing holds just the two names under test.
  stdfs::remove(*raced);
  // A place picked in the save dialog is replaced.
  auto picked = place_downloaded_file(staged("chosen"), folder / "clip.mp4", Placement::Replace);
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(read(folder / "clip.mp4"), "chosen");
  // Also shows that replacing left no temporary file behind. A space sorts before a dot, so the
  // numbered name comes first.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"clip (1).mp4", "clip.mp4"}));
}

TEST_F(Placing, AcrossVolumesTheFileIsCopiedBesideTheTargetAndThenRenamed) {
  fs::FaultyFileSystem files;
  // EXDEV is what a rename reports between two file systems. The fault is tied to the staging
  // path, which leaves the rename inside the destination folder alone.
  files.add(fs::Fault{.op = fs::Op::RenameNoReplace, .error = EXDEV, .path = staging});
  const auto source = staged("payload");
  auto placed = place_downloaded_file(source, folder / "clip.mp4", Placement::NoReplace, files);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(*placed, folder / "clip.mp4");
  EXPECT_EQ(read(*placed), "payload");
  EXPECT_FALSE(stdfs::exists(source));
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"clip.mp4"});
  if (xattrs_supported(folder)) {
    // The test never marks the file itself, so the attributes must come from the placement.
    EXPECT_EQ(xattr(*placed, "user.xdg.origin.url"), product_home_url());
    EXPECT_EQ(xattr(*placed, "user.xdg.referrer.url"), product_home_url());
  }
}

TEST_F(Placing, ACopyThatRunsOutOfSpaceLeavesNoHalfFileAtTheDestination) {
  fs::FaultyFileSystem files;
  files.add(fs::Fault{.op = fs::Op::RenameNoReplace, .error = EXDEV, .path = staging});
  files.fail_writes_after(3);
  const auto source = staged("payload");
  auto placed = place_downloaded_file(source, folder / "clip.mp4", Placement::NoReplace, files);
  ASSERT_FALSE(placed);
  // An empty folder rules out both a partial target and a leftover temporary copy beside it.
  EXPECT_TRUE(names_in(folder).empty());
  // The staged file must outlive a failed copy, as it is then the only complete one.
  EXPECT_EQ(read(source), "payload");
}

TEST_F(Placing, TheMarkNamesTheProductNeverTheDownloadAndCopiesKeepIt) {
  if (!xattrs_supported(staging)) GTEST_SKIP() << "no user extended attributes here";
  const auto source = staged("x");
  mark_downloaded_file(source);
  EXPECT_EQ(xattr(source, "user.xdg.origin.url"), "https://www.tessaran.com/");
  // An attribute unrelated to the mark shows that the copy carries over existing attributes rather
  // than just writing the mark anew.
  ASSERT_EQ(::setxattr(source.c_str(), "user.other", "kept", 4, 0), 0);
  auto copied = copy_install_downloaded_file(source, folder / "x.bin", Placement::NoReplace);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(xattr(*copied, "user.other"), "kept");
  EXPECT_EQ(xattr(*copied, "user.xdg.referrer.url"), "https://www.tessaran.com/");
}

TEST_F(Placing, TheStagingFolderIsPrivateAndALinkInItsPlaceIsRefused) {
  const auto made = download_staging_folder("com.test.app");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, home.cache_home() / "com.test.app" / "tessaran-download-staging");
  // Masking with perms::all compares only the permission bits, leaving out set-id and sticky bits.
  EXPECT_EQ(stdfs::status(*made).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  EXPECT_EQ(stdfs::status(made->parent_path()).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  stdfs::create_directories(home.cache_home() / "com.other.app");
  // The link points to an existing directory, so a check that follows links would accept it.
  stdfs::create_directory_symlink(home.root(), home.cache_home() / "com.other.app" / "tessaran-download-staging");
  // Not the temp directory every local user shares, but a private folder made in it.
  const auto fallback = download_staging_folder("com.other.app");
  ASSERT_TRUE(fallback) << fallback.error();
  const auto temp = stdfs::temp_directory_path();
  EXPECT_NE(*fallback, temp);
  EXPECT_EQ(fallback->parent_path(), temp);
  EXPECT_THAT(fallback->filename().string(), ::testing::StartsWith("tessaran-download-staging-"));
  // symlink_status looks at the entry itself, so a link to a private folder would not pass for
  // one.
  EXPECT_EQ(stdfs::symlink_status(*fallback).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  EXPECT_EQ(download_staging_folder("com.other.app").value_or(""), *fallback);  // one for the process
  stdfs::remove_all(*fallback);
}

}  // namespace
}  // namespace tessaran::downloads
