// The recent documents of the test desktop: every call recorded.

#include "platform/headless/headless_platform.h"

namespace tessaran::platform::headless {

Result<void> HeadlessPlatform::do_add_recent_document(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellAddRecentDocument); !ok) return ok;
  recent_documents_.push_back(path);
  return {};
}

std::vector<std::filesystem::path> HeadlessPlatform::recent_documents() const {
  std::lock_guard lock(mutex_);
  return recent_documents_;
}

}  // namespace tessaran::platform::headless
