/*
 * Nested structs with strings at the leaves, and no behaviour beyond member-wise equality. Small
 * records such as one menu are grouped into larger ones up to NativeShellTranslations, and
 * NativeCatalogDocument wraps that root for the catalog text. The readers fill them through the
 * field tables in copy_shape.cpp, which list the members a second time, so a member added, renamed
 * or moved here must be changed there too. A member left out of its table stays empty, and its
 * JSON key is refused as unknown.
 */
#pragma once

// File: copy_records.h
//
// The typed home of every native text: the tree of translation records whose root,
// NativeShellTranslations, is both the content of a catalog and the value of the
// translation state. Members are declared in the order that binds the array form
// of a record, the key list of an unknown-key message and the search for a missing
// key; a member's JSON key is its name exactly as written here.
//
// Records are plain values: copying one copies the whole subtree.
//
//   NativeShellTranslations copy = native_translations_or_default(&state).translations;
//   show(copy.menus.file.newTab);

#include <string>

namespace tessaran::i18n {

// Ten texts under "menus.app". Some member names return in NativeTrayCopy, but the two are
// separate texts: setting "menus.app.quit" leaves "tray.quit" as it was.
struct NativeAppMenuCopy {
  std::string title;
  std::string about;
  std::string sendFeedback;
  std::string checkForUpdates;
  std::string preferences;
  std::string services;
  std::string hide;
  std::string hideOthers;
  std::string showAll;
  std::string quit;
  // Compares the strings byte for byte in declaration order. In records that hold other records,
  // the same defaulted operator descends into them.
  bool operator==(const NativeAppMenuCopy&) const = default;
};

struct NativeFileMenuCopy {
  std::string title;
  // Reached as "menus.file.newTab"; the tab context menu has its own `newTab` under
  // "contextMenus.tab".
  std::string newTab;
  std::string reopenClosedTab;
  std::string importMedia;
  std::string openDownloadsFolder;
  std::string closeTab;
  std::string closeWindow;
  bool operator==(const NativeFileMenuCopy&) const = default;
};

struct NativeEditMenuCopy {
  std::string title;
  std::string undo;
  std::string redo;
  std::string cut;
  std::string copy;
  std::string paste;
  std::string selectAll;
  bool operator==(const NativeEditMenuCopy&) const = default;
};

// Eleven texts, each required by the readers: a catalog that lacks just `simulateBlankTab` is
// refused.
struct NativeViewMenuCopy {
  std::string title;
  std::string reloadTab;
  std::string originalSize;
  std::string zoomIn;
  std::string zoomOut;
  std::string fullScreen;
  std::string assistant;
  std::string inspectActiveTab;
  std::string logWebviewDiagnostics;
  std::string simulateOvernightIdle;
  std::string simulateBlankTab;
  bool operator==(const NativeViewMenuCopy&) const = default;
};

// Found under "menus.window", not to be confused with the top-level group "windows", which is
// NativeWindowsCopy.
struct NativeWindowMenuCopy {
  std::string title;
  std::string minimize;
  std::string maximize;
  std::string zoom;
  std::string bringAllToFront;
  bool operator==(const NativeWindowMenuCopy&) const = default;
};

struct NativeHelpMenuCopy {
  std::string title;
  std::string keyboardShortcuts;
  std::string welcomeTour;
  std::string exportLogs;
  bool operator==(const NativeHelpMenuCopy&) const = default;
};

// Holds no text of its own, so each value in its JSON form is again an object or array. Its
// records add up to 10 + 7 + 7 + 11 + 5 + 4 = 44 texts.
struct NativeMenusCopy {
  NativeAppMenuCopy app;
  NativeFileMenuCopy file;
  NativeEditMenuCopy edit;
  NativeViewMenuCopy view;
  NativeWindowMenuCopy window;
  NativeHelpMenuCopy help;
  bool operator==(const NativeMenusCopy&) const = default;
};

struct NativeTrayCopy {
  std::string open;
  std::string preferences;
  std::string checkForUpdates;
  std::string sendFeedback;
  std::string quit;
  bool operator==(const NativeTrayCopy&) const = default;
};

struct NativeRecentDownloadsCopy {
  std::string title;
  std::string empty;
  std::string clear;
  bool operator==(const NativeRecentDownloadsCopy&) const = default;
};

// One counted message: a text per CLDR cardinal category. An empty form falls back
// to `other` when a count is shown.
struct NativeCardinalForms {
  // A form the language does not use must still be present as an empty string. Leaving the key out
  // fails the read, for example with "missing field `two`".
  std::string zero;
  std::string one;
  std::string two;
  std::string few;
  std::string many;
  std::string other;
  bool operator==(const NativeCardinalForms&) const = default;
};

struct NativeSyncStatusCopy {
  std::string base;
  std::string noFolders;
  // Six texts rather than one, so a plain JSON string is refused here. The same holds for
  // `upToDateWithPaused`.
  NativeCardinalForms attention;
  std::string syncing;
  std::string starting;
  std::string allPaused;
  NativeCardinalForms upToDateWithPaused;
  std::string upToDate;
  bool operator==(const NativeSyncStatusCopy&) const = default;
};

// 19 texts: `folders`, six plain status texts and two sets of six cardinal forms.
struct NativeSyncCopy {
  std::string folders;
  NativeSyncStatusCopy status;
  bool operator==(const NativeSyncCopy&) const = default;
};

struct NativeNotificationActionsCopy {
  std::string showInFinder;
  std::string showInFolder;
  std::string open;
  bool operator==(const NativeNotificationActionsCopy&) const = default;
};

struct NativeNotificationsCopy {
  std::string downloadCompleteTitle;
  std::string downloadCompleteBody;
  std::string downloadStartedTitle;
  std::string downloadFailedTitle;
  std::string exportCompleteTitle;
  std::string linkOpenedTitle;
  std::string importFailedTitle;
  std::string importUnsupportedBody;
  std::string importTooLargeBody;
  std::string importUnreadableBody;
  std::string importMismatchedBody;
  // The one nested record here, declared last; in the array form it is the twelfth element, after
  // eleven strings.
  NativeNotificationActionsCopy actions;
  bool operator==(const NativeNotificationsCopy&) const = default;
};

// Twenty texts of the same type, so two swapped elements in the array form are not noticed by the
// readers. The object form does not have this problem.
struct NativeTabContextMenuCopy {
  std::string colorOrange;
  std::string colorYellow;
  std::string colorGreen;
  std::string colorBlue;
  std::string colorPurple;
  std::string colorPink;
  std::string colorAutomatic;
  std::string colorMenu;
  std::string showProjectName;
  std::string resetName;
  std::string rename;
  std::string newTab;
  std::string duplicate;
  std::string reload;
  std::string copyUrl;
  std::string openInBrowser;
  std::string closeTab;
  std::string closeOthers;
  std::string closeRight;
  std::string reopen;
  bool operator==(const NativeTabContextMenuCopy&) const = default;
};

// With a single member, the array form is still an array: one string inside brackets, not a bare
// string.
struct NativeLinkContextMenuCopy {
  std::string openInNewTab;
  bool operator==(const NativeLinkContextMenuCopy&) const = default;
};

struct NativeContextMenusCopy {
  NativeTabContextMenuCopy tab;
  NativeLinkContextMenuCopy link;
  bool operator==(const NativeContextMenusCopy&) const = default;
};

struct NativeWindowsCopy {
  std::string about;
  std::string feedback;
  std::string preferences;
  bool operator==(const NativeWindowsCopy&) const = default;
};

struct NativeDialogsCopy {
  std::string importMediaFilter;
  std::string localMediaTitle;
  std::string mediaFilter;
  std::string imagesFilter;
  std::string videosFilter;
  std::string webviewRuntimeLostTitle;
  std::string webviewRuntimeLostBody;
  std::string webviewRuntimeLostRelaunch;
  std::string webviewRuntimeLostQuit;
  std::string webviewRuntimeMissingTitle;
  std::string webviewRuntimeMissingBody;
  std::string exportLogsFailedTitle;
  std::string exportLogsMissingBody;
  std::string exportLogsWriteFailedBody;
  bool operator==(const NativeDialogsCopy&) const = default;
};

// All 123 native texts in eight groups.
struct NativeShellTranslations {
  // The groups hold 44, 5, 3, 19, 14, 21, 3 and 14 texts in this order, which makes 123. The total
  // in the comment above changes with any text added or removed.
  NativeMenusCopy menus;
  NativeTrayCopy tray;
  NativeRecentDownloadsCopy recentDownloads;
  NativeSyncCopy sync;
  NativeNotificationsCopy notifications;
  NativeContextMenusCopy contextMenus;
  NativeWindowsCopy windows;
  NativeDialogsCopy dialogs;
  bool operator==(const NativeShellTranslations&) const = default;
};

// The built-in catalog's document: {"native": {...}}.
struct NativeCatalogDocument {
  // The sole key allowed at the top of the document; a second key beside it is an unknown field.
  NativeShellTranslations native;
  bool operator==(const NativeCatalogDocument&) const = default;
};

}  // namespace tessaran::i18n
