/*
 * Checks how the engine tells a deleted folder, which may be created again, from one whose disk is
 * merely absent. A fake probe answers from a table of paths, device ids and kinds instead of the
 * real disk, and machine() fills it for a computer with or without its USB stick. The reachability
 * and volume-root functions see only that table, so each verdict follows from the ids and kinds
 * listed there.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <set>

#include "sync/engine/reachability.h"

namespace tessaran::sync {
namespace {

namespace stdfs = std::filesystem;

// A file-system picture: each existing path with its device id and kind.
class FakeVolumes final : public VolumeProbe {
 public:
  void folder(const char* path, dev_t device) { paths_[path] = {device, true}; }
  void file(const char* path, dev_t device) { paths_[path] = {device, false}; }
  // Takes precedence over an entry for the same path, so a folder that exists can be made to fail
  // when it is read.
  void broken(const char* path) { broken_.insert(path); }
  // ENOENT means the path is not there, EIO that nothing can be said about it. Paths are looked up
  // exactly as spelled.
  fs::Outcome<FolderIdentity> identity(const stdfs::path& path) const override {
    if (broken_.contains(path.string())) return fs::failure(EIO);
    auto found = paths_.find(path.string());
    if (found == paths_.end()) return fs::failure(ENOENT);
    return found->second;
  }

 private:
  std::map<std::string, FolderIdentity> paths_;
  std::set<std::string> broken_;
};

// A machine with one system disk (device 1) and a USB stick (device 7) at /media/usb.
FakeVolumes machine(bool stick_mounted) {
  FakeVolumes volumes;
  volumes.folder("/", 1);
  volumes.folder("/home", 1);
  volumes.folder("/home/u", 1);
  volumes.file("/home/u/file", 1);
  volumes.folder("/mnt", 1);
  volumes.folder("/mnt/old", 1);
  volumes.folder("/media", 1);
  // Without the stick the empty mount folder remains, but on the system disk's device. Only the id
  // reveals that the volume is gone.
  volumes.folder("/media/usb", stick_mounted ? 7 : 1);
  if (stick_mounted) volumes.folder("/media/usb/Photos", 7);
  return volumes;
}

TEST(UnitsReachability, LinkFolders) {
  const FakeVolumes mounted = machine(true);
  const FakeVolumes unplugged = machine(false);
  const FakeVolumes nothing;
  using R = FolderReachability;
  struct Case {
    const char* name;
    const FakeVolumes& volumes;
    const char* path;
    std::optional<stdfs::path> root;
    R expected;
  };
  // Missing needs a recorded root that contains the path and is still in place. For Photos,
  // /media/usb has device 7 against 1 for /media when mounted; unplugged, both are 1, so the
  // verdict is Unreachable and nothing gets recreated on the system disk.
  const std::vector<Case> cases = {
      {"present", mounted, "/media/usb/Photos", "/media/usb", R::Present},
      {"deleted on a mounted stick: recreate", mounted, "/media/usb/Gone", "/media/usb", R::Missing},
      {"stick unplugged", unplugged, "/media/usb/Photos", "/media/usb", R::Unreachable},
      {"stick unplugged, no root recorded", unplugged, "/media/usb/Photos", std::nullopt, R::Unreachable},
      {"deleted on the system disk", mounted, "/home/u/Beach", stdfs::path("/"), R::Missing},
      {"no root recorded: device ids known", mounted, "/home/u/Beach", std::nullopt, R::Unreachable},
      {"ancestor is a file", mounted, "/home/u/file/Beach", stdfs::path("/"), R::Unreachable},
      {"path is a file", mounted, "/home/u/file", stdfs::path("/"), R::Unreachable},
      {"root that does not contain the path is ignored", mounted, "/home/u/Beach", "/media/usb", R::Unreachable},
      {"nothing exists", nothing, "/x/y", std::nullopt, R::Unreachable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(link_folder_reachability(c.path, c.root, c.volumes), c.expected) << c.name;
  }
  FakeVolumes broken = machine(true);
  broken.broken("/home/u");
  // With a healthy /home/u the same call gives Missing; a read error must not pass for a deletion.
  EXPECT_EQ(link_folder_reachability("/home/u/Beach", stdfs::path("/"), broken), R::Unreachable);
}

TEST(UnitsReachability, MediaRootsAndVolumeRoots) {
  const FakeVolumes mounted = machine(true);
  // /mnt itself counts, but for /media and /run/media it is the folder directly below.
  EXPECT_TRUE(is_removable_media_root("/mnt"));
  EXPECT_FALSE(is_removable_media_root("/mnt/x"));
  EXPECT_TRUE(is_removable_media_root("/media/x"));
  EXPECT_TRUE(is_removable_media_root("/run/media/u"));
  EXPECT_FALSE(is_removable_media_root("/media/x/y"));
  EXPECT_TRUE(volume_root_candidate("/mnt", mounted));
  EXPECT_TRUE(volume_root_candidate("/mnt/old", mounted));  // not a mount point
  EXPECT_TRUE(is_mount_point("/media/usb", mounted));
  // A mount point shows as a device change from the parent, and the root has no parent to differ
  // from.
  EXPECT_FALSE(is_mount_point("/", mounted));

  EXPECT_EQ(link_volume_root("/media/usb/Photos", mounted), stdfs::path("/media/usb"));
  // Folders that do not exist yet are skipped on the way up to /home/u, while a file in the path
  // ends the search without a root.
  EXPECT_EQ(link_volume_root("/home/u/New/Deeper", mounted), stdfs::path("/"));
  EXPECT_EQ(link_volume_root("/home/u/file/x", mounted), std::nullopt);
  // The folder below /media is reported as the root even with no stick mounted there.
  EXPECT_EQ(link_volume_root("/media/usb/Photos", machine(false)), stdfs::path("/media/usb"));
}

}  // namespace
}  // namespace tessaran::sync
