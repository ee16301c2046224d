#include "sync/local/volume_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace tessaran::sync {
namespace {

namespace fs = std::filesystem;

std::mutex probe_mutex;
VolumeSpaceProbe probe_for_test;  // guarded by probe_mutex

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace

Result<VolumeSpace> statvfs_volume_space(const fs::path& existing) {
  struct statvfs info {};
  if (::statvfs(existing.c_str(), &info) != 0) {
    const int error = errno;
    return fail(fmt::format("statvfs failed for {}: {}", existing.string(), std::generic_category().message(error)));
  }
  return VolumeSpace{saturating_product(info.f_bavail, info.f_frsize),
                     saturating_product(info.f_blocks, info.f_frsize)};
}

Result<VolumeSpace> measure_volume_space(const fs::path& path) {
  fs::path current = path;
  while (true) {
    std::error_code ec;
    (void)fs::status(current, ec);  // follows links, as a metadata read does
    if (!ec) break;
    if (!current.has_relative_path() || !current.has_parent_path() || current.parent_path() == current) {
      return fail(fmt::format("no existing folder above {} to measure the volume of", path.string()));
    }
    current = current.parent_path();
    if (current.empty())
      return fail(fmt::format("no existing folder above {} to measure the volume of", path.string()));
  }
  VolumeSpaceProbe probe;
  {
    std::lock_guard<std::mutex> lock(probe_mutex);
    probe = probe_for_test;
  }
  return probe ? probe(current) : statvfs_volume_space(current);
}

void set_volume_space_probe_for_test(VolumeSpaceProbe probe) {
  std::lock_guard<std::mutex> lock(probe_mutex);
  probe_for_test = std::move(probe);
}

}  // namespace tessaran::sync
