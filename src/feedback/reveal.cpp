/*
 * Runs a reveal callback on a background thread and reports to the caller only whether that thread
 * started; the outcome of the reveal itself goes to the log.
 */
#include "feedback/reveal.h"

#include <mutex>

#include <fmt/format.h>

#include "base/background_threads.h"
#include "base/log/log.h"

namespace tessaran::feedback {
namespace {

// Guards the text below, which makes the next reveals fail while it is set.
std::mutex g_fail_mutex;
std::optional<std::string> g_fail_text;

}  // namespace

Result<void> reveal_path_in_thread(const std::filesystem::path& path, RevealInFileManager reveal) {
  {
    std::lock_guard lock(g_fail_mutex);
    if (g_fail_text) return fail(fmt::format("could not start opener: {}", *g_fail_text));
  }
  // The thread may outlive the caller, so it owns a copy of the path and the moved callback.
  auto thread = threads::spawn_background("open-external", [owned = path, reveal = std::move(reveal)] {
    auto shown = reveal(owned);
    if (shown) {
      log::info(kExternalOpenTarget, "open-external: reveal finished");
    } else {
      log::warn(kExternalOpenTarget, "open-external: reveal refused ({})", shown.error());
    }
  });
  if (!thread) return fail(fmt::format("could not start opener: {}", thread.error()));
  return {};
}

void fail_reveal_spawn_for_test(std::optional<std::string> text) {
  std::lock_guard lock(g_fail_mutex);
  g_fail_text = std::move(text);
}

}  // namespace tessaran::feedback
