#pragma once

// One native popup at a time, and no change to a native menu while it is open: a guarded
// write asked during a popup is refused, reported once per key, recorded by name, and
// replayed from the state of that moment when the last popup closes.
//
//   auto guard = enter_native_popup(NativePopupKind::AppMenu);
//   if (!guard) return fail(guard.error());
//   auto shown = app.popup_menu("main", menu, position);
//   guard->release();   // or leaves scope: the replay runs here
//
//   if (!native_menu_write_allowed(kWriteTraySyncStatus)) return;  // finished by the replay

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace tessaran::menus {

enum class NativePopupKind : std::uint8_t { None = 0, AppMenu = 1, TabContextMenu = 2, LinkContextMenu = 3 };
// "none", "app-menu", "tab-context-menu", "link-context-menu".
std::string_view native_popup_kind_name(NativePopupKind kind);

inline constexpr std::string_view kWriteSyncMenuVisibility = "sync-menu-visibility";
inline constexpr std::string_view kWriteTraySyncStatus = "tray-sync-status";
inline constexpr std::string_view kWriteRecentDownloadsMenu = "recent-downloads-menu";
inline constexpr std::string_view kWriteNativeLocaleApply = "native-locale-apply";
inline constexpr std::string_view kWriteSyncWindowPrewarm = "sync-window-prewarm";

// The bits of SkippedNativeWrites.
inline constexpr std::uint8_t kSkippedSyncMenuVisibility = 1;
inline constexpr std::uint8_t kSkippedTraySyncStatus = 2;
inline constexpr std::uint8_t kSkippedRecentDownloadsMenu = 4;
inline constexpr std::uint8_t kSkippedNativeLocaleApply = 8;
inline constexpr std::uint8_t kSkippedSyncWindowPrewarm = 16;
inline constexpr std::uint8_t kSkippedMenuRender = 32;

// Leaves the popup when released (or destroyed): the phase is restored, and when the
// last popup closed the deferred replay runs.
class NativePopupGuard {
 public:
  NativePopupGuard(NativePopupKind kind, std::uint8_t phase) : kind_(kind), phase_(phase) {}
  ~NativePopupGuard() { release(); }
  NativePopupGuard(NativePopupGuard&& other) noexcept;
  NativePopupGuard& operator=(NativePopupGuard&&) = delete;
  NativePopupGuard(const NativePopupGuard&) = delete;
  NativePopupGuard& operator=(const NativePopupGuard&) = delete;

  NativePopupKind kind() const { return kind_; }
  void release();

 private:
  NativePopupKind kind_;
  std::uint8_t phase_;
  bool held_ = true;
};

// Marks a popup of `kind` open, or "The {open} is already open; ignoring the {kind} request".
[[nodiscard]] Result<NativePopupGuard> enter_native_popup(NativePopupKind kind);
// True when no popup is open; otherwise reports, records the write's bit and gives false.
bool native_menu_write_allowed(std::string_view write);
// True when no popup is open; otherwise records kSkippedMenuRender (a render held back
// until the close is expected, so it is neither reported nor warned of) and gives false.
bool native_menu_render_allowed();
// The popup open now (None when idle); read by crash reports.
NativePopupKind open_native_popup();

using DeferredReplay = std::shared_ptr<std::function<void()>>;
struct DeferredReplaySlot {
  std::unique_lock<std::mutex> lock;
  DeferredReplay& callback;
};
// Locked access to the callback run when the last popup closes.
DeferredReplaySlot lock_native_popup_deferred();

// Takes and clears the recorded bits.
std::uint8_t take_skipped_native_writes();
std::uint8_t skipped_native_writes();

// Back to idle with no bits and an empty slot. Tests only.
void reset_native_menu_guard_for_test();

}  // namespace tessaran::menus
