#pragma once

// Which folder a link's folder is (device and inode), kept in the links file from the
// moment it is linked; see LinkFolder for how it is held to it.

#include <cstdint>

namespace tessaran::sync {

struct LinkedFolderId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const LinkedFolderId&) const = default;
};

}  // namespace tessaran::sync
