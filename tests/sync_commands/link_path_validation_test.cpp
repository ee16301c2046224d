// Which folder a link may take, and which gone links a new folder replaces.

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "sync/sync.h"
#include "temp_home.h"

namespace tessaran::sync {
namespace {

namespace stdfs = std::filesystem;

// Checks the rules for a link's folder against lists of links built in memory. validate_link_path
// either refuses a path, naming the link in the way, or accepts it with a list of warnings about
// cloud folders. record_link_paths instead returns the references of links whose folder is gone
// and overlaps the new path. Real folders are made in a temporary home where existence or symbolic
// links matter.
SyncLink link_at(std::string reference, std::string name, const stdfs::path& path) {
  SyncLink link;
  link.folder_reference = std::move(reference);
  link.folder_name = std::move(name);
  link.project_reference = "P";
  link.project_name = "Project";
  link.local_path = path.string();
  return link;
}

TEST(LinkPathValidation, RefusalsNameTheFirstConflictingLink) {
  testing::TempHome home;
  const stdfs::path sync = home.root() / "Sync";
  stdfs::create_directories(sync / "Photos");
  // Both links use the same folder, so a refusal that names Photos shows that the first in the
  // list is reported.
  const std::vector<SyncLink> links = {link_at("F1", "Photos", sync / "Photos"),
                                       link_at("F2", "Other", sync / "Photos")};
  const std::string photos = (sync / "Photos").string();
  struct Case {
    std::string path;
    std::string expected;  // empty: accepted
  };
  // Letter case and a trailing slash do not make a different folder. Dot segments are resolved
  // before comparing, so Photos/./2024/../2024 lies inside Photos, yet the message quotes the path
  // as given. Photos2 is accepted because whole components are compared.
  const std::vector<Case> cases = {
      {photos, "\"" + photos + "\" is already used by the \"Photos\" link."},
      {(sync / "PHOTOS").string() + "/",
       "\"" + (sync / "PHOTOS").string() + "/\" is already used by the \"Photos\" link."},
      {photos + "/./2024/../2024",
       "\"" + photos + "/./2024/../2024\" is inside the folder already used by the \"Photos\" link (\"" + photos +
           "\"). Nested sync links are not supported."},
      {sync.string(), "\"" + sync.string() + "\" contains the folder already used by the \"Photos\" link (\"" + photos +
                          "\"). Nested sync links are not supported."},
      {photos + "2", ""},
  };
  for (const Case& c : cases) {
    auto checked = validate_link_path(links, c.path, std::nullopt);
    if (c.expected.empty()) {
      EXPECT_TRUE(checked) << c.path;
    } else {
      // Stops the test here if the path was accepted, since the next line reads the error.
      ASSERT_FALSE(checked) << c.path;
      EXPECT_EQ(checked.error(), c.expected);
    }
  }
  // A moved link never conflicts with its own old folder; the next one still does.
  auto left_out = validate_link_path({links[0]}, photos, std::string("F1"));
  EXPECT_TRUE(left_out);
  // F1 is left out, but F2 has the same folder and still stands in the way.
  EXPECT_FALSE(validate_link_path(links, photos, std::string("F1")));
}

TEST(LinkPathValidation, CloudFolderWarningsInComponentOrderOncePerProvider) {
  struct Case {
    std::string path;
    std::vector<std::string> providers;
  };
  // Spellings vary: extra words after the name, a space inside it and a no-break space are all
  // recognised. In the last path with providers, Drop box and Dropbox are two components but give
  // one Dropbox warning, after OneDrive because that comes first in the path.
  const std::vector<Case> cases = {
      {"/home/me/Dropbox (Personal)/x", {"Dropbox"}},
      {"/home/me/OneDrive - Work", {"OneDrive"}},
      {"/home/me/Google Drive/x", {"Google Drive"}},
      {"/home/me/google\u00a0drive", {"Google Drive"}},
      {"/home/me/Mobile Documents/x", {"iCloud Drive"}},
      {"/home/me/com~apple~CloudDocs", {"iCloud Drive"}},
      {"/home/me/One Drive/Drop box/Dropbox", {"OneDrive", "Dropbox"}},
      {"/home/me/Pictures", {}},
  };
  for (const Case& c : cases) {
    // With no links there is nothing to conflict with, so a cloud folder is shown to bring a
    // warning and not a refusal.
    auto checked = validate_link_path({}, c.path, std::nullopt);
    ASSERT_TRUE(checked) << c.path;
    std::vector<std::string> expected;
    for (const std::string& provider : c.providers) {
      expected.push_back("This folder is inside " + provider +
                         ". Cloud placeholder files and offloading can interfere with local sync.");
    }
    EXPECT_EQ(*checked, expected) << c.path;
  }
}

TEST(LinkPathValidation, OnlyGoneLinksOverlap) {
  testing::TempHome home;
  const stdfs::path sync = home.root() / "Sync";
  stdfs::create_directories(sync / "Here");
  stdfs::create_directories(sync / "Real");
  // Gives Real a second name, so the same gone folder can be reached by two paths that differ as
  // text.
  stdfs::create_directory_symlink(sync / "Real", sync / "Linked");
  const std::vector<SyncLink> links = {
      link_at("HERE", "Here", sync / "Here"),             // exists: never gone
      link_at("LINKED", "Linked", sync / "Linked"),       // exists through a symbolic link: never gone
      link_at("SAME", "Same", sync / "New"),              // gone
      link_at("INSIDE", "Inside", sync / "New" / "a"),    // gone
      link_at("UPPER", "Upper", sync / "NEW"),            // gone, differs from New only in letter case
      link_at("ELSE", "Else", sync / "Elsewhere"),        // gone
      link_at("UNDER", "Under", sync / "Real" / "Gone"),  // gone, also reached as Linked/Gone
  };
  struct Case {
    stdfs::path path;
    std::optional<std::string> leave_out;
    std::vector<std::string> expected;
  };
  // An overlap counts in both directions. New/a/b lies inside New, New/a and, ignoring case, NEW,
  // so all three are listed. Linked resolves to Real, which contains the gone folder of UNDER.
  // Here/x lies inside a link too, but that link's folder exists.
  const std::vector<Case> cases = {
      {sync / "New", std::nullopt, {"SAME", "INSIDE", "UPPER"}},  // equal (any case) or containing
      {sync / "new", std::nullopt, {"SAME", "INSIDE", "UPPER"}},
      {sync / "New", "UPPER", {"SAME", "INSIDE"}},                            // the moved link is left out
      {sync / "New" / "a" / "b", std::nullopt, {"SAME", "INSIDE", "UPPER"}},  // inside gone links
      {sync / "New2", std::nullopt, {}},                                      // whole components only
      {sync, std::nullopt, {"SAME", "INSIDE", "UPPER", "ELSE", "UNDER"}},     // contains every gone link
      {sync / "Linked", std::nullopt, {"UNDER"}},
      {sync / "Linked" / "Gone", std::nullopt, {"UNDER"}},
      {sync / "Here" / "x", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    // The comparison includes order: the references come back in the order of the link list.
    EXPECT_EQ(record_link_paths(links, c.path.string(), c.leave_out), c.expected) << c.path;
  }
}

}  // namespace
}  // namespace tessaran::sync
