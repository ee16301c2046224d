/*
 * Tracks whether a native popup is open and turns away menu changes meanwhile. enter_native_popup
 * marks a kind open, and the guard it returns undoes that on release; in between, the write and
 * render checks answer false and leave bits in a shared mask. Releasing the last guard clears the
 * kind and then runs the callback in the deferred slot, which can take the mask and repeat what
 * was missed. Kind, count and mask are atomics; the slot sits behind a mutex.
 */
#include "menus/native_menu_guard.h"

#include <array>
#include <atomic>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/lifecycle.h"
#include "base/log/log.h"
#include "crash/crash.h"

namespace tessaran::menus {

namespace {

constexpr std::string_view kTarget = "tessaran_desktop_lib::native_menu_guard";

std::atomic<std::uint8_t> g_open_kind{0};
std::atomic<std::uint64_t> g_open_count{0};
// A mask of kSkipped bits: ten refusals of one write still leave a single bit.
std::atomic<std::uint8_t> g_skipped{0};

std::mutex& deferred_mutex() {
  static std::mutex mutex;
  return mutex;
}
DeferredReplay& deferred_callback() {
  static DeferredReplay callback;
  return callback;
}

// Each refusal key is built once and kept for the run.
const std::string& kept_report_key(std::string key) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> keys;
  std::lock_guard lock(mutex);
  // A duplicate insert yields the key already there, and set nodes do not move on later inserts,
  // so the reference outlives the lock.
  return *keys.insert(std::move(key)).first;
}

// Any other name gives 0: that write is still refused and reported, but leaves no bit for a
// replay.
std::uint8_t write_bit(std::string_view write) {
  if (write == kWriteSyncMenuVisibility) return kSkippedSyncMenuVisibility;
  if (write == kWriteTraySyncStatus) return kSkippedTraySyncStatus;
  if (write == kWriteRecentDownloadsMenu) return kSkippedRecentDownloadsMenu;
  if (write == kWriteNativeLocaleApply) return kSkippedNativeLocaleApply;
  if (write == kWriteSyncWindowPrewarm) return kSkippedSyncWindowPrewarm;
  return 0;
}

void report_native_menu_refusal(std::string_view refused_kind, std::string_view refused_site, NativePopupKind open) {
  const std::string_view open_name = native_popup_kind_name(open);
  log::warn(kTarget,
            "native-menu: refused {} '{}' while the {} is open; skipping it instead of re-entering the menu "
            "toolkit while it holds its menus",
            refused_kind, refused_site, open_name);
  // A tray update refused during the app menu gives
  // "native-menu.reentrancy-refused.write.tray-sync-status.app-menu".
  const std::string& key =
      kept_report_key(fmt::format("native-menu.reentrancy-refused.{}.{}.{}", refused_kind, refused_site, open_name));
  crash::report_once_per_run(key, ReportLevel::Warning, "Native menu work refused while a popup was open",
                             {{"refused_kind", std::string(refused_kind)},
                              {"refused_site", std::string(refused_site)},
                              {"open_popup", std::string(open_name)}});
}

}  // namespace

std::string_view native_popup_kind_name(NativePopupKind kind) {
  switch (kind) {
    case NativePopupKind::None:
      return "none";
    case NativePopupKind::AppMenu:
      return "app-menu";
    case NativePopupKind::TabContextMenu:
      return "tab-context-menu";
    case NativePopupKind::LinkContextMenu:
      return "link-context-menu";
  }
  return "none";
}

// Takes over held_, so the moved-from guard's destructor does nothing and the popup closes once.
NativePopupGuard::NativePopupGuard(NativePopupGuard&& other) noexcept
    : kind_(other.kind_), phase_(other.phase_), held_(std::exchange(other.held_, false)) {}

void NativePopupGuard::release() {
  if (!std::exchange(held_, false)) return;
  set_app_phase(static_cast<AppPhase>(phase_));
  // fetch_sub returns the count before subtracting, so 1 means the last popup. The kind must be
  // cleared before the callback, or the replay's own writes would be refused again.
  if (g_open_count.fetch_sub(1) == 1) {
    g_open_kind.store(0);
    DeferredReplay callback;
    {
      // Copied under the lock but called outside it, so the callback stays alive and may itself
      // lock the slot without deadlock.
      std::lock_guard lock(deferred_mutex());
      callback = deferred_callback();
    }
    if (callback && *callback) (*callback)();
  }
  log::debug(kTarget, "native-menu: {} closed", native_popup_kind_name(kind_));
}

Result<NativePopupGuard> enter_native_popup(NativePopupKind kind) {
  const auto open = static_cast<NativePopupKind>(g_open_kind.load());
  if (open != NativePopupKind::None) {
    report_native_menu_refusal("popup", native_popup_kind_name(kind), open);
    return fail(fmt::format("The {} is already open; ignoring the {} request", native_popup_kind_name(open),
                            native_popup_kind_name(kind)));
  }
  g_open_count.fetch_add(1);
  g_open_kind.store(static_cast<std::uint8_t>(kind));
  // Read before it is overwritten; release() puts this phase back.
  const auto phase = static_cast<std::uint8_t>(current_app_phase());
  set_app_phase(AppPhase::NativeMenuPopup);
  log::debug(kTarget, "native-menu: {} opened", native_popup_kind_name(kind));
  return NativePopupGuard(kind, phase);
}

bool native_menu_write_allowed(std::string_view write) {
  const auto open = static_cast<NativePopupKind>(g_open_kind.load());
  if (open == NativePopupKind::None) return true;
  report_native_menu_refusal("write", write, open);
  if (const std::uint8_t bit = write_bit(write); bit != 0) g_skipped.fetch_or(bit);
  return false;
}

bool native_menu_render_allowed() {
  if (g_open_kind.load() == 0) return true;
  g_skipped.fetch_or(kSkippedMenuRender);
  log::debug(kTarget, "native-menu: a menu's render waits for the popup to close");
  return false;
}

NativePopupKind open_native_popup() { return static_cast<NativePopupKind>(g_open_kind.load()); }

// The mutex stays locked while the slot lives, and release() takes the same one, so drop the slot
// before releasing a guard on this thread.
DeferredReplaySlot lock_native_popup_deferred() {
  return DeferredReplaySlot{std::unique_lock(deferred_mutex()), deferred_callback()};
}

// One atomic exchange, so a bit set by another thread is either returned here or kept for the next
// take.
std::uint8_t take_skipped_native_writes() { return g_skipped.exchange(0); }
std::uint8_t skipped_native_writes() { return g_skipped.load(); }

void reset_native_menu_guard_for_test() {
  g_open_kind.store(0);
  g_open_count.store(0);
  g_skipped.store(0);
  std::lock_guard lock(deferred_mutex());
  deferred_callback().reset();
}

}  // namespace tessaran::menus
