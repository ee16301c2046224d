#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "base/path_safety.h"
#include "temp_home.h"

namespace tessaran {
namespace {

namespace fs = std::filesystem;

TEST(PathSafety, PlainRelativePaths) {
  struct Case {
    const char* path;
    bool plain;
  };
  const Case cases[] = {
      {"a.txt", true},        {"sub/a.txt", true}, {"..a/b..", true},    {"", false},
      {"/etc/passwd", false}, {"../x", false},     {"a/../../x", false}, {"a/./b", false},
      {"a//b", false},        {"a/", false},       {".", false},         {"..", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_plain_relative_path(c.path), c.plain);
  }
  EXPECT_FALSE(is_plain_relative_path(std::string_view("a\0b", 3)));
}

TEST(PathSafety, JoinInsideRefusesEscapes) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "synced";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(folder / "real");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, folder / "link");
  fs::create_symlink(outside / "file", folder / "real" / "filelink");

  auto ok = join_inside(folder, "real/new/deeper.txt");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, folder / "real" / "new" / "deeper.txt");

  for (const char* bad : {"../outside/file", "/etc/passwd", "link/file", "real/filelink", "real/../../outside"}) {
    SCOPED_TRACE(bad);
    auto joined = join_inside(folder, bad);
    EXPECT_FALSE(joined);
  }
  EXPECT_EQ(join_inside(folder, "link/x").error(),
            "\"link/x\" leads through the symbolic link \"" + (folder / "link").string() + "\"");

  // The folder itself may be a link: that is where the user chose to sync.
  fs::create_directory_symlink(folder, dir.path() / "alias");
  EXPECT_TRUE(join_inside(dir.path() / "alias", "real/x"));
}

TEST(PathSafety, RenameNeverReplaces) {
  for (bool unsupported : {false, true}) {
    SCOPED_TRACE(unsupported ? "fallback without RENAME_NOREPLACE" : "RENAME_NOREPLACE");
    set_no_replace_unsupported_for_test(unsupported);
    testing::TempDir dir;
    std::ofstream(dir.path() / "a") << "a";
    std::ofstream(dir.path() / "b") << "b";
    EXPECT_EQ(rename_no_replace(dir.path() / "a", dir.path() / "b"), std::error_code(EEXIST, std::generic_category()));
    std::ifstream kept(dir.path() / "b");
    std::string content;
    kept >> content;
    EXPECT_EQ(content, "b");
    EXPECT_TRUE(fs::exists(dir.path() / "a"));

    fs::create_directory(dir.path() / "empty");
    EXPECT_TRUE(rename_no_replace(dir.path() / "a", dir.path() / "empty"));
    EXPECT_FALSE(rename_no_replace(dir.path() / "a", dir.path() / "c"));
    EXPECT_TRUE(fs::exists(dir.path() / "c"));
    EXPECT_FALSE(fs::exists(dir.path() / "a"));
  }
  set_no_replace_unsupported_for_test(false);
}

}  // namespace
}  // namespace tessaran
