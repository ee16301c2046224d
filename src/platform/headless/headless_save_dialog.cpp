// The save dialog and the recent documents of the test desktop: answers scripted by
// the test, every call recorded.

#include "platform/headless/headless_platform.h"

namespace tessaran::platform::headless {

// Plays back save-dialog answers that a test queued and keeps what was asked. push_save_pick adds
// to the back of save_answers_ and pick_save_file takes from the front, so answers come out in the
// order they were pushed; an empty queue reads as a cancelled dialog. A call that gate_locked
// refuses neither records its spec nor uses up an answer. The getters return copies taken under
// mutex_.
Result<std::optional<std::filesystem::path>> HeadlessPlatform::pick_save_file(const SaveFilePickSpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellPickSaveFile); !ok) return tl::unexpected(ok.error());
  save_picks_.push_back(spec);
  if (save_answers_.empty()) return std::optional<std::filesystem::path>{};
  auto answer = std::move(save_answers_.front());
  save_answers_.pop_front();
  return answer;
}

Result<void> HeadlessPlatform::add_recent_document(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellAddRecentDocument); !ok) return ok;
  recent_documents_.push_back(path);
  return {};
}

void HeadlessPlatform::push_save_pick(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  save_answers_.push_back(std::move(path));
}

std::vector<SaveFilePickSpec> HeadlessPlatform::save_picks() const {
  std::lock_guard lock(mutex_);
  return save_picks_;
}

std::vector<std::filesystem::path> HeadlessPlatform::recent_documents() const {
  std::lock_guard lock(mutex_);
  return recent_documents_;
}

}  // namespace tessaran::platform::headless
