/*
 * Holds the locale and its texts as one guarded value that is copied out or swapped whole, so a
 * reader can't see the locale of one catalog with the texts of another. A failed lock becomes an
 * error in the two Result functions, while the fallback function answers with the built-in catalog
 * instead.
 */
#include "i18n/copy_state.h"

#include <utility>

#include "i18n/bundled_catalog.h"

namespace tessaran::i18n {

NativeCopyState::NativeCopyState()
    : NativeCopyState(NativeCopySnapshot{std::string(kBuiltInLocale), load_bundled_native_catalog()}) {}

NativeCopyState::NativeCopyState(NativeCopySnapshot initial) : value_(std::move(initial)) {}

Result<NativeCopySnapshot> snapshot_native_copy(NativeCopyState& state) {
  auto guard = state.guarded().lock();
  if (!guard) return fail(std::string(kNativeCopyUnavailable));
  // The copy is made before the guard is destroyed, so it completes under the lock.
  return **guard;
}

Result<void> replace_native_copy(NativeCopyState& state, NativeCopySnapshot next) {
  // The old value is released after the lock, so the swap is all the lock covers.
  NativeCopySnapshot previous;
  {
    auto guard = state.guarded().lock();
    if (!guard) return fail(std::string(kNativeCopyUnavailable));
    previous = std::exchange(**guard, std::move(next));
  }
  return {};
}

NativeCopySnapshot native_translations_or_default(NativeCopyState* state) {
  if (state != nullptr) {
    // This moves from the private copy, so the shared value keeps its texts.
    if (auto snapshot = snapshot_native_copy(*state)) return std::move(*snapshot);
  }
  return NativeCopySnapshot{std::string(kBuiltInLocale), load_bundled_native_catalog()};
}

}  // namespace tessaran::i18n
