#include "base/app_dirs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_home.h"

namespace tessaran::app_dirs {
namespace {

namespace stdfs = std::filesystem;

stdfs::perms perms_of(const stdfs::path& path) { return stdfs::symlink_status(path).permissions() & stdfs::perms::all; }

TEST(AppDirs, TheAppFoldersArePrivateWhoeverMakesThemFirst) {
  testing::TempHome home;
  // Made fresh with missing parents: 0700 all the way.
  const auto fresh = home.root() / "a" / "b" / "webview";
  ASSERT_TRUE(make_private_dir(fresh));
  for (auto folder : {fresh, fresh.parent_path(), fresh.parent_path().parent_path()}) {
    EXPECT_EQ(perms_of(folder), stdfs::perms(0700)) << folder;
  }

  // Folders an older build (or the web engine) made with the default modes are narrowed at start.
  const std::string id = "com.example.private";
  for (auto folder : {home.config_home() / id, home.cache_home() / id, home.data_home() / id, home.state_home() / id}) {
    stdfs::create_directories(folder);
    stdfs::permissions(folder, stdfs::perms(0755));
  }
  ASSERT_TRUE(make_app_dirs_private(id));
  for (auto folder : {home.config_home() / id, home.cache_home() / id, home.data_home() / id, home.state_home() / id}) {
    EXPECT_EQ(perms_of(folder), stdfs::perms(0700)) << folder;
  }

  // A link in a folder's place is neither followed nor taken.
  const std::string linked = "com.example.linked";
  stdfs::create_directories(home.root() / "shared");
  stdfs::permissions(home.root() / "shared", stdfs::perms(0755));
  stdfs::create_directory_symlink(home.root() / "shared", home.config_home() / linked);
  EXPECT_FALSE(make_app_dirs_private(linked));
  EXPECT_EQ(perms_of(home.root() / "shared"), stdfs::perms(0755));
}

}  // namespace
}  // namespace tessaran::app_dirs
