/*
 * Keeps the headless backend's operations in one table and expands it three times: into the
 * enumerators of Op, into the cases of op_name and into the comparisons of op_named. Each use
 * defines a small macro that says what to make of a row, passes it to the table and undefines it
 * again. A new row therefore reaches the enum and both lookups together, and the two directions
 * cannot drift apart. Both lookups are constexpr and hold no state, so they can be called at
 * compile time and from any thread.
 */
#pragma once

// The operations of the headless desktop, by name: what `fail_operation` can make fail
// and what `operations()` records. An enum, so a misspelt operation does not compile.

#include <optional>
#include <string_view>

namespace tessaran::platform::headless {

// X is the name of a macro taking an identifier and its text, and it is applied to each row.
// Identifiers must differ, or the enum does not compile. Texts must differ too, but the compiler
// does not check that: with a repeated text op_named would return the earlier row, and the later
// one could not be found by name. Every row except the last needs its trailing backslash, or the
// table ends early.
#define TESSARAN_HEADLESS_OPERATIONS(X)                            \
  X(RegisterUriScheme, "platform.register_uri_scheme")             \
  X(LoopQuit, "loop.quit")                                         \
  X(WindowCreate, "window.create")                                 \
  X(WindowDestroy, "window.destroy")                               \
  X(WindowShow, "window.show")                                     \
  X(WindowHide, "window.hide")                                     \
  X(WindowIsVisible, "window.is_visible")                          \
  X(WindowIsFocused, "window.is_focused")                          \
  X(WindowSetFocus, "window.set_focus")                            \
  X(WindowIsActive, "window.is_active")                            \
  X(WindowMinimize, "window.minimize")                             \
  X(WindowUnminimize, "window.unminimize")                         \
  X(WindowIsMinimized, "window.is_minimized")                      \
  X(WindowMaximize, "window.maximize")                             \
  X(WindowUnmaximize, "window.unmaximize")                         \
  X(WindowIsMaximized, "window.is_maximized")                      \
  X(WindowSetTitle, "window.set_title")                            \
  X(WindowSetTheme, "window.set_theme")                            \
  X(WindowTheme, "window.theme")                                   \
  X(WindowSetIcon, "window.set_icon")                              \
  X(WindowDecodePng, "window.decode_png")                          \
  X(WindowOuterPosition, "window.outer_position")                  \
  X(WindowSetOuterPosition, "window.set_outer_position")           \
  X(WindowInnerSize, "window.inner_size")                          \
  X(WindowSetInnerSize, "window.set_inner_size")                   \
  X(WindowScaleFactor, "window.scale_factor")                      \
  X(WindowAvailableMonitors, "window.available_monitors")          \
  X(WindowStartDragging, "window.start_dragging")                  \
  X(WindowStartResizeDragging, "window.start_resize_dragging")     \
  X(WebviewAdd, "webview.add")                                     \
  X(WebviewClose, "webview.close")                                 \
  X(WebviewSetBounds, "webview.set_bounds")                        \
  X(WebviewBounds, "webview.bounds")                               \
  X(WebviewShow, "webview.show")                                   \
  X(WebviewHide, "webview.hide")                                   \
  X(WebviewFocus, "webview.focus")                                 \
  X(WebviewRaise, "webview.raise")                                 \
  X(WebviewEval, "webview.eval")                                   \
  X(WebviewDeliver, "webview.deliver")                             \
  X(WebviewUrl, "webview.url")                                     \
  X(WebviewNavigate, "webview.navigate")                           \
  X(WebviewReload, "webview.reload")                               \
  X(WebviewTerminateWebProcess, "webview.terminate_web_process")   \
  X(WebviewIsVisible, "webview.is_visible")                        \
  X(WebviewCanGoBack, "webview.can_go_back")                       \
  X(WebviewGoBack, "webview.go_back")                              \
  X(WebviewOpenDevtools, "webview.open_devtools")                  \
  X(WebviewSetZoom, "webview.set_zoom")                            \
  X(WebviewCookiesForUrl, "webview.cookies_for_url")               \
  X(WebviewDeleteCookie, "webview.delete_cookie")                  \
  X(WebviewAllCookies, "webview.all_cookies")                      \
  X(WebviewSetCookie, "webview.set_cookie")                        \
  X(WebviewClearBrowsingData, "webview.clear_browsing_data")       \
  X(WebviewClearPageStorage, "webview.clear_page_storage")         \
  X(ShellSetAppMenu, "shell.set_app_menu")                         \
  X(ShellPopupMenu, "shell.popup_menu")                            \
  X(ShellCreateTray, "shell.create_tray")                          \
  X(ShellSetTrayMenu, "shell.set_tray_menu")                       \
  X(ShellSetTrayTooltip, "shell.set_tray_tooltip")                 \
  X(ShellSetTrayVisible, "shell.set_tray_visible")                 \
  X(ShellSetTrayIcon, "shell.set_tray_icon")                       \
  X(ShellMessageBox, "shell.message_box")                          \
  X(ShellPickFolder, "shell.pick_folder")                          \
  X(ShellPickFiles, "shell.pick_files")                            \
  X(ShellPickSaveFile, "shell.pick_save_file")                     \
  X(ShellAddRecentDocument, "shell.add_recent_document")           \
  X(ShellClipboardWriteText, "shell.clipboard_write_text")         \
  X(ShellClipboardReadText, "shell.clipboard_read_text")           \
  X(ShellClipboardWriteFiles, "shell.clipboard_write_files")       \
  X(ShellShowNotification, "shell.show_notification")              \
  X(ShellNotificationPermission, "shell.notification_permission")  \
  X(ShellSetBadgeCount, "shell.set_badge_count")                   \
  X(ShellPlaySound, "shell.play_sound")                            \
  X(ShellOpenUrl, "shell.open_url")                                \
  X(ShellOpenPath, "shell.open_path")                              \
  X(ShellRevealPath, "shell.reveal_path")                          \
  X(SystemEnableAutostart, "system.enable_autostart")              \
  X(SystemDisableAutostart, "system.disable_autostart")            \
  X(SystemIsAutostartEnabled, "system.is_autostart_enabled")       \
  X(SystemAcquireSingleInstance, "system.acquire_single_instance") \
  X(SystemForwardToPrimary, "system.forward_to_primary")           \
  X(SystemFreeDiskSpace, "system.free_disk_space")                 \
  X(SystemMemory, "system.memory")                                 \
  X(SystemOsVersion, "system.os_version")                          \
  X(SystemDesktopSession, "system.desktop_session")                \
  X(SystemModifierKeys, "system.modifier_keys")                    \
  X(SystemAppDataDir, "system.app_data_dir")                       \
  X(SystemAppLogDir, "system.app_log_dir")                         \
  X(SystemDownloadDir, "system.download_dir")                      \
  X(SystemHomeDir, "system.home_dir")

// Values count up from 0 in table order: RegisterUriScheme is 0, LoopQuit is 1, WindowCreate is 2.
// A row inserted in the middle shifts all the later values, so the text is the form to use where
// an operation has to be named outside the program.
enum class Op {
// Takes the identifier and drops the text. The comma after the last enumerator is allowed in an
// enum, so the last row needs no special case.
#define TESSARAN_HEADLESS_OP_ENUM(id, text) id,
  TESSARAN_HEADLESS_OPERATIONS(TESSARAN_HEADLESS_OP_ENUM)
#undef TESSARAN_HEADLESS_OP_ENUM
};

// "window.show" for Op::WindowShow: the name used in logs and messages.
constexpr std::string_view op_name(Op op) {
  // There is no default label. The cases come from the same table as the enumerators, so each
  // enumerator has exactly one.
  switch (op) {
// The texts are string literals, which live as long as the program, so the returned view never
// dangles.
#define TESSARAN_HEADLESS_OP_NAME(id, text) \
  case Op::id:                              \
    return text;
    // The row for WindowShow becomes `case Op::WindowShow: return "window.show";`.
    TESSARAN_HEADLESS_OPERATIONS(TESSARAN_HEADLESS_OP_NAME)
#undef TESSARAN_HEADLESS_OP_NAME
  }
  // Reached only by a value that is no enumerator, such as static_cast<Op>(-1). Without this line
  // such a value would run off the end of the function.
  return "unknown";
}

// The operation named `name` ("window.show"), if there is one.
constexpr std::optional<Op> op_named(std::string_view name) {
// Makes one comparison per row, tried in table order. The match is exact and case-sensitive, so
// "Window.Show" and "window" both find nothing.
#define TESSARAN_HEADLESS_OP_NAMED(id, text) \
  if (name == text) return Op::id;
  // For "window.hide" the first five rows fail to match and the sixth returns Op::WindowHide. A
  // name that matches no row, the empty one included, passes every comparison and falls through to
  // nullopt.
  TESSARAN_HEADLESS_OPERATIONS(TESSARAN_HEADLESS_OP_NAMED)
#undef TESSARAN_HEADLESS_OP_NAMED
  return std::nullopt;
}

}  // namespace tessaran::platform::headless
