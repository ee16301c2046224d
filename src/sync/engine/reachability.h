#pragma once

// Telling a link folder that is merely missing from one whose volume is gone (an
// unplugged drive, an unmounted share), so a folder on a missing drive is never taken
// for deleted or created again on the wrong disk.

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "base/fs/file_system.h"
#include "sync/transfer/link_status.h"

namespace tessaran::sync {

// What one path is: the device id of its file system and whether it is a real
// directory (links followed).
struct FolderIdentity {
  std::optional<dev_t> device;
  bool real_directory = false;
};

// Where device ids come from; tests give fake ones to act out mounts.
class VolumeProbe {
 public:
  virtual ~VolumeProbe() = default;
  // ENOENT when the path does not exist.
  virtual fs::Outcome<FolderIdentity> identity(const std::filesystem::path& path) const;
};

const VolumeProbe& real_volume_probe();

// A folder whose device differs from its parent's.
bool is_mount_point(const std::filesystem::path& path, const VolumeProbe& probe = real_volume_probe());
// "/Volumes", "/mnt", "/media", "/run/media", or a folder directly inside the last two.
bool is_removable_media_root(const std::filesystem::path& path);
// A place where a removable volume is mounted (or would be).
bool volume_root_candidate(const std::filesystem::path& path, const VolumeProbe& probe = real_volume_probe());

FolderReachability link_folder_reachability(const std::filesystem::path& local_path,
                                            const std::optional<std::filesystem::path>& volume_root,
                                            const VolumeProbe& probe = real_volume_probe());

// The root of the volume that holds `local_path` (which need not exist yet): the
// highest folder above it on the same device, stopping below a mount container.
std::optional<std::filesystem::path> link_volume_root(const std::filesystem::path& local_path,
                                                      const VolumeProbe& probe = real_volume_probe());

}  // namespace tessaran::sync
