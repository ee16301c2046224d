/*
 * Climbs from a path to its nearest ancestor that can be read and measures the volume there, with
 * statvfs or with a probe that a test installed. The probe is shared by the whole process and
 * guarded by a mutex.
 */
#include "sync/local/volume_space.h"

#include <mutex>

#include <fmt/format.h>

namespace tessaran::sync {
namespace {

namespace stdfs = std::filesystem;

std::mutex probe_mutex;
VolumeSpaceProbe probe_for_test;  // guarded by probe_mutex

}  // namespace

Result<VolumeSpace> statvfs_volume_space(const stdfs::path& existing, fs::FileSystem& files) {
  auto stats = files.statvfs(existing);
  if (!stats) return fail(fmt::format("statvfs failed for {}: {}", existing.string(), stats.error().message()));
  return VolumeSpace{stats->free_bytes, stats->total_bytes};
}

Result<VolumeSpace> measure_volume_space(const stdfs::path& path, fs::FileSystem& files) {
  stdfs::path current = path;
  while (true) {
    if (files.stat(current)) break;  // follows links, as a metadata read does
    // The climb ends at a root or a lone relative name: /a/b tries /a, then /, and then fails.
    if (!current.has_relative_path() || !current.has_parent_path() || current.parent_path() == current) {
      return fail(fmt::format("no existing folder above {} to measure the volume of", path.string()));
    }
    current = current.parent_path();
    if (current.empty())
      return fail(fmt::format("no existing folder above {} to measure the volume of", path.string()));
  }
  VolumeSpaceProbe probe;
  {
    // Copied under the lock and called after it, so a slow probe blocks no other caller.
    std::lock_guard<std::mutex> lock(probe_mutex);
    probe = probe_for_test;
  }
  return probe ? probe(current) : statvfs_volume_space(current, files);
}

void set_volume_space_probe_for_test(VolumeSpaceProbe probe) {
  std::lock_guard<std::mutex> lock(probe_mutex);
  probe_for_test = std::move(probe);
}

}  // namespace tessaran::sync
