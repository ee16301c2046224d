#pragma once

// How much room the volume holding a path has, measured at the nearest existing
// folder above it (the path itself may not exist yet).

#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/fs/file_system.h"
#include "base/result.h"

namespace tessaran::sync {

struct VolumeSpace {
  std::uint64_t free_bytes = 0;   // available to this user
  std::uint64_t total_bytes = 0;  // size of the volume

  bool operator==(const VolumeSpace&) const = default;
};

// Measures one existing path: statvfs unless a test installed another probe.
using VolumeSpaceProbe = std::function<Result<VolumeSpace>(const std::filesystem::path& existing)>;

// Walks up from `path` to the first path that exists and measures it. Fails with
// "no existing folder above {} to measure the volume of" (the path given) or
// "statvfs failed for {}: {}" (the path measured).
Result<VolumeSpace> measure_volume_space(const std::filesystem::path& path,
                                         fs::FileSystem& files = fs::real_file_system());

// The statvfs probe.
Result<VolumeSpace> statvfs_volume_space(const std::filesystem::path& existing,
                                         fs::FileSystem& files = fs::real_file_system());

// Replaces the probe for tests (an empty function restores statvfs).
void set_volume_space_probe_for_test(VolumeSpaceProbe probe);

}  // namespace tessaran::sync
