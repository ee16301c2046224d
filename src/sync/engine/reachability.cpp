/*
 * Tells a deleted link folder from one whose volume is away by comparing device ids along its
 * path. link_volume_root climbs from a folder to the root of its volume, and
 * link_folder_reachability can later take that root and require that it is still mounted before it
 * calls a folder Missing. Doubtful cases end as Unreachable, the answer that does not claim the
 * folder was deleted. Lookups go through VolumeProbe, while the media container rules look at the
 * path text alone.
 */
#include "sync/engine/reachability.h"

namespace tessaran::sync {

namespace {

namespace stdfs = std::filesystem;

// False for "/", which is its own parent, so the upward walks that test this come to an end there.
bool has_parent(const stdfs::path& path) { return path.has_relative_path() && path.parent_path() != path; }

// True when `prefix` is a leading run of `path`'s components.
bool contains(const stdfs::path& prefix, const stdfs::path& path) {
  // Comparing whole components keeps "/mnt/a" from counting as a prefix of "/mnt/ab".
  auto a = prefix.lexically_normal();
  auto b = path.lexically_normal();
  auto it = b.begin();
  for (const auto& part : a) {
    if (part.empty()) continue;  // a final separator
    if (it == b.end() || *it != part) return false;
    ++it;
  }
  return true;
}

bool same_components(const stdfs::path& a, const stdfs::path& b) { return contains(a, b) && contains(b, a); }

}  // namespace

fs::Outcome<FolderIdentity> VolumeProbe::identity(const stdfs::path& path) const {
  auto info = fs::real_file_system().stat(path);
  if (!info) return propagate(info);
  return FolderIdentity{info->device, info->type == fs::FileType::Folder};
}

const VolumeProbe& real_volume_probe() {
  static const VolumeProbe probe;
  return probe;
}

bool is_mount_point(const stdfs::path& path, const VolumeProbe& probe) {
  if (!has_parent(path)) return false;
  auto self = probe.identity(path);
  auto parent = probe.identity(path.parent_path());
  if (!self || !parent) return false;
  return self->device && parent->device && *self->device != *parent->device;
}

bool is_removable_media_root(const stdfs::path& path) {
  for (const char* container : {"/Volumes", "/mnt", "/media", "/run/media"}) {
    if (same_components(path, container)) return true;
  }
  if (!has_parent(path)) return false;
  const stdfs::path parent = path.lexically_normal().parent_path();
  return same_components(parent, "/media") || same_components(parent, "/run/media");
}

bool volume_root_candidate(const stdfs::path& path, const VolumeProbe& probe) {
  if (is_removable_media_root(path)) return true;
  // An unmounted drive can leave its folder behind: "/mnt/usb" on the same device as "/mnt" is a
  // candidate, a mounted one is not.
  if (has_parent(path) && is_removable_media_root(path.parent_path())) return !is_mount_point(path, probe);
  return false;
}

FolderReachability link_folder_reachability(const stdfs::path& local_path,
                                            const std::optional<stdfs::path>& volume_root, const VolumeProbe& probe) {
  bool root_ok = false;
  if (volume_root && contains(*volume_root, local_path)) {
    if (has_parent(*volume_root)) {
      // A left-over mount folder still exists after the drive is gone, so existence is not enough
      // and the device must differ from the parent's. A root of "/" has no parent to compare with
      // and need only be a real directory.
      if (!is_mount_point(*volume_root, probe)) return FolderReachability::Unreachable;
      root_ok = true;
    } else {
      auto root = probe.identity(*volume_root);
      if (!root || !root->real_directory) return FolderReachability::Unreachable;
      root_ok = true;
    }
  }
  auto self = probe.identity(local_path);
  if (self) return self->real_directory ? FolderReachability::Present : FolderReachability::Unreachable;
  if (self.error() != std::errc::no_such_file_or_directory) return FolderReachability::Unreachable;
  for (stdfs::path ancestor = local_path.parent_path(); !ancestor.empty(); ancestor = ancestor.parent_path()) {
    auto found = probe.identity(ancestor);
    if (!found) {
      if (found.error() != std::errc::no_such_file_or_directory) return FolderReachability::Unreachable;
      if (!has_parent(ancestor)) break;
      continue;
    }
    // Without a confirmed root, an ancestor with a device id cannot show that the right disk is in
    // place. With "/mnt/usb" confirmed and "/mnt/usb/a" gone, the walk stops at "/mnt/usb" and
    // gives Missing.
    if (!root_ok && found->device) return FolderReachability::Unreachable;
    if (!found->real_directory) return FolderReachability::Unreachable;
    if (!root_ok && volume_root_candidate(ancestor, probe)) return FolderReachability::Unreachable;
    return FolderReachability::Missing;
  }
  return FolderReachability::Unreachable;
}

std::optional<stdfs::path> link_volume_root(const stdfs::path& local_path, const VolumeProbe& probe) {
  stdfs::path current = local_path.lexically_normal();
  std::optional<FolderIdentity> identity;
  while (true) {
    auto found = probe.identity(current);
    if (found) {
      if (!found->real_directory) return std::nullopt;
      identity = *found;
      break;
    }
    if (found.error() != std::errc::no_such_file_or_directory || !has_parent(current)) return std::nullopt;
    // A missing folder directly inside a mount container is the (absent) volume's root.
    if (is_removable_media_root(current)) return current;
    current = current.parent_path();
  }
  if (!identity->device) return std::nullopt;
  while (has_parent(current)) {
    if (is_removable_media_root(current)) return current;
    const stdfs::path parent = current.parent_path();
    auto above = probe.identity(parent);
    // With "/mnt/usb" on device 7 and "/mnt" on device 1, the climb from "/mnt/usb/a" ends at
    // "/mnt/usb". A parent that cannot be probed also ends it.
    if (!above || !above->device || *above->device != *identity->device) return current;
    current = parent;
  }
  return current;
}

}  // namespace tessaran::sync
