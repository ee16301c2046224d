#pragma once

// File: copy_state.h
//
// NativeCopyState: the locale and the 123 native texts in force, behind one lock
// that is poisoned for good when a holder fails while holding it. Readers always
// take a full copy and work on it; only the locale switch replaces the value.
//
//   auto copy = native_translations_or_default(app.try_state<NativeCopyState>());
//   set_label(copy.translations.tray.open);

#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/result.h"
#include "i18n/copy_records.h"

namespace tessaran::i18n {

inline constexpr std::string_view kBuiltInLocale = "en_US";
inline constexpr std::string_view kNativeCopyUnavailable = "Native translation state is unavailable";

struct NativeCopySnapshot {
  std::string locale;  // "en_US"
  NativeShellTranslations translations;
  bool operator==(const NativeCopySnapshot&) const = default;
};

class NativeCopyState {
 public:
  // "en_US" with the built-in catalog.
  NativeCopyState();
  explicit NativeCopyState(NativeCopySnapshot initial);

  Guarded<NativeCopySnapshot>& guarded() { return value_; }
  void poison_for_test() { value_.poison_for_test(); }

 private:
  Guarded<NativeCopySnapshot> value_;
};

// A deep copy of the locale and texts, or "Native translation state is unavailable".
[[nodiscard]] Result<NativeCopySnapshot> snapshot_native_copy(NativeCopyState& state);

// Replaces locale and texts together; the locale switch's swap on the main thread.
[[nodiscard]] Result<void> replace_native_copy(NativeCopyState& state, NativeCopySnapshot next);

// The current copy; "en_US" with a freshly read built-in catalog while the state is
// not registered yet (null) or its lock is poisoned. Never fails.
NativeCopySnapshot native_translations_or_default(NativeCopyState* state);

}  // namespace tessaran::i18n
