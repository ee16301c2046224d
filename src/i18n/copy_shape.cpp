/*
 * Describes the translation records as data, so that one generic routine can read, walk or search
 * them without code per record. Each record has a table of fields giving a key, an accessor and,
 * for a nested record, the shape of that record; the shapes bind a table to a type name and link
 * to each other into a tree rooted at the catalog document. Both readers follow this tree to fill
 * a record and use the text helpers for their messages. The lookup functions at the end follow it
 * from NativeShellTranslations to turn dotted paths into members.
 */
#include "i18n/copy_shape.h"

#include <fmt/format.h>

namespace tessaran::i18n {

// The member accessor of a field, as a plain function over an untyped record.
#define TESSARAN_COPY_TEXT(Record, name)                                            \
  CopyFieldShape {                                                                  \
#name, nullptr, [](void* r) -> void* { return &static_cast<Record*>(r)->name; } \
  }
// The key is the member's own name turned into a string, so key and member cannot drift apart, and
// a misspelled member does not compile. The accessor casts blindly to Record, so it must be given
// a pointer to exactly that type. Storing `&Shape` needs just the address, which is why a table
// may refer to a shape that is defined further down.
#define TESSARAN_COPY_RECORD(Record, name, Shape)                                  \
  CopyFieldShape {                                                                 \
#name, &Shape, [](void* r) -> void* { return &static_cast<Record*>(r)->name; } \
  }

namespace {

// The order must follow the struct, because array element i goes to entry i. With `title` and
// `about` swapped, the first string of an array would land in `about`. A forgotten entry compiles,
// but its key is then rejected as unknown.
constexpr CopyFieldShape kAppMenuFields[] = {
    TESSARAN_COPY_TEXT(NativeAppMenuCopy, title),        TESSARAN_COPY_TEXT(NativeAppMenuCopy, about),
    TESSARAN_COPY_TEXT(NativeAppMenuCopy, sendFeedback), TESSARAN_COPY_TEXT(NativeAppMenuCopy, checkForUpdates),
    TESSARAN_COPY_TEXT(NativeAppMenuCopy, preferences),  TESSARAN_COPY_TEXT(NativeAppMenuCopy, services),
    TESSARAN_COPY_TEXT(NativeAppMenuCopy, hide),         TESSARAN_COPY_TEXT(NativeAppMenuCopy, hideOthers),
    TESSARAN_COPY_TEXT(NativeAppMenuCopy, showAll),      TESSARAN_COPY_TEXT(NativeAppMenuCopy, quit),
};
constexpr CopyFieldShape kFileMenuFields[] = {
    TESSARAN_COPY_TEXT(NativeFileMenuCopy, title),
    TESSARAN_COPY_TEXT(NativeFileMenuCopy, newTab),
    TESSARAN_COPY_TEXT(NativeFileMenuCopy, reopenClosedTab),
    TESSARAN_COPY_TEXT(NativeFileMenuCopy, importMedia),
    TESSARAN_COPY_TEXT(NativeFileMenuCopy, openDownloadsFolder),
    TESSARAN_COPY_TEXT(NativeFileMenuCopy, closeTab),
    TESSARAN_COPY_TEXT(NativeFileMenuCopy, closeWindow),
};
// The entry `copy` is an ordinary text, found under "menus.edit.copy".
constexpr CopyFieldShape kEditMenuFields[] = {
    TESSARAN_COPY_TEXT(NativeEditMenuCopy, title),     TESSARAN_COPY_TEXT(NativeEditMenuCopy, undo),
    TESSARAN_COPY_TEXT(NativeEditMenuCopy, redo),      TESSARAN_COPY_TEXT(NativeEditMenuCopy, cut),
    TESSARAN_COPY_TEXT(NativeEditMenuCopy, copy),      TESSARAN_COPY_TEXT(NativeEditMenuCopy, paste),
    TESSARAN_COPY_TEXT(NativeEditMenuCopy, selectAll),
};
// These entries carry no platform or build condition, so the diagnostic and simulate texts are
// required in each catalog read through this table.
constexpr CopyFieldShape kViewMenuFields[] = {
    TESSARAN_COPY_TEXT(NativeViewMenuCopy, title),
    TESSARAN_COPY_TEXT(NativeViewMenuCopy, reloadTab),
    TESSARAN_COPY_TEXT(NativeViewMenuCopy, originalSize),
    TESSARAN_COPY_TEXT(NativeViewMenuCopy, zoomIn),
    TESSARAN_COPY_TEXT(NativeViewMenuCopy, zoomOut),
    TESSARAN_COPY_TEXT(NativeViewMenuCopy, fullScreen),
    TESSARAN_COPY_TEXT(NativeViewMenuCopy, assistant),
    TESSARAN_COPY_TEXT(NativeViewMenuCopy, inspectActiveTab),
    TESSARAN_COPY_TEXT(NativeViewMenuCopy, logWebviewDiagnostics),
    TESSARAN_COPY_TEXT(NativeViewMenuCopy, simulateOvernightIdle),
    TESSARAN_COPY_TEXT(NativeViewMenuCopy, simulateBlankTab),
};
constexpr CopyFieldShape kWindowMenuFields[] = {
    TESSARAN_COPY_TEXT(NativeWindowMenuCopy, title),           TESSARAN_COPY_TEXT(NativeWindowMenuCopy, minimize),
    TESSARAN_COPY_TEXT(NativeWindowMenuCopy, maximize),        TESSARAN_COPY_TEXT(NativeWindowMenuCopy, zoom),
    TESSARAN_COPY_TEXT(NativeWindowMenuCopy, bringAllToFront),
};
constexpr CopyFieldShape kHelpMenuFields[] = {
    TESSARAN_COPY_TEXT(NativeHelpMenuCopy, title),
    TESSARAN_COPY_TEXT(NativeHelpMenuCopy, keyboardShortcuts),
    TESSARAN_COPY_TEXT(NativeHelpMenuCopy, welcomeTour),
    TESSARAN_COPY_TEXT(NativeHelpMenuCopy, exportLogs),
};
// Each entry points to another shape, so a reader that meets one of these keys goes down a level
// instead of expecting a string.
constexpr CopyFieldShape kMenusFields[] = {
    TESSARAN_COPY_RECORD(NativeMenusCopy, app, kNativeAppMenuCopyShape),
    TESSARAN_COPY_RECORD(NativeMenusCopy, file, kNativeFileMenuCopyShape),
    TESSARAN_COPY_RECORD(NativeMenusCopy, edit, kNativeEditMenuCopyShape),
    TESSARAN_COPY_RECORD(NativeMenusCopy, view, kNativeViewMenuCopyShape),
    TESSARAN_COPY_RECORD(NativeMenusCopy, window, kNativeWindowMenuCopyShape),
    TESSARAN_COPY_RECORD(NativeMenusCopy, help, kNativeHelpMenuCopyShape),
};
// Its keys may repeat those of other tables, since a key is looked up only among the fields of the
// record being read.
constexpr CopyFieldShape kTrayFields[] = {
    TESSARAN_COPY_TEXT(NativeTrayCopy, open),
    TESSARAN_COPY_TEXT(NativeTrayCopy, preferences),
    TESSARAN_COPY_TEXT(NativeTrayCopy, checkForUpdates),
    TESSARAN_COPY_TEXT(NativeTrayCopy, sendFeedback),
    TESSARAN_COPY_TEXT(NativeTrayCopy, quit),
};
constexpr CopyFieldShape kRecentDownloadsFields[] = {
    TESSARAN_COPY_TEXT(NativeRecentDownloadsCopy, title),
    TESSARAN_COPY_TEXT(NativeRecentDownloadsCopy, empty),
    TESSARAN_COPY_TEXT(NativeRecentDownloadsCopy, clear),
};
// Serves both `attention` and `upToDateWithPaused`: the accessors start from the address of the
// NativeCardinalForms they are given, not from the record that contains it.
constexpr CopyFieldShape kCardinalFields[] = {
    TESSARAN_COPY_TEXT(NativeCardinalForms, zero), TESSARAN_COPY_TEXT(NativeCardinalForms, one),
    TESSARAN_COPY_TEXT(NativeCardinalForms, two),  TESSARAN_COPY_TEXT(NativeCardinalForms, few),
    TESSARAN_COPY_TEXT(NativeCardinalForms, many), TESSARAN_COPY_TEXT(NativeCardinalForms, other),
};
// Texts and records are mixed here. In the array form this is eight elements, of which the third
// and the seventh are themselves objects or arrays of six forms.
constexpr CopyFieldShape kSyncStatusFields[] = {
    TESSARAN_COPY_TEXT(NativeSyncStatusCopy, base),
    TESSARAN_COPY_TEXT(NativeSyncStatusCopy, noFolders),
    TESSARAN_COPY_RECORD(NativeSyncStatusCopy, attention, kNativeCardinalFormsShape),
    TESSARAN_COPY_TEXT(NativeSyncStatusCopy, syncing),
    TESSARAN_COPY_TEXT(NativeSyncStatusCopy, starting),
    TESSARAN_COPY_TEXT(NativeSyncStatusCopy, allPaused),
    TESSARAN_COPY_RECORD(NativeSyncStatusCopy, upToDateWithPaused, kNativeCardinalFormsShape),
    TESSARAN_COPY_TEXT(NativeSyncStatusCopy, upToDate),
};
// Two fields, so an unknown key is answered with "expected `folders` or `status`".
constexpr CopyFieldShape kSyncFields[] = {
    TESSARAN_COPY_TEXT(NativeSyncCopy, folders),
    TESSARAN_COPY_RECORD(NativeSyncCopy, status, kNativeSyncStatusCopyShape),
};
constexpr CopyFieldShape kNotificationActionsFields[] = {
    TESSARAN_COPY_TEXT(NativeNotificationActionsCopy, showInFinder),
    TESSARAN_COPY_TEXT(NativeNotificationActionsCopy, showInFolder),
    TESSARAN_COPY_TEXT(NativeNotificationActionsCopy, open),
};
// Eleven texts followed by one nested record, so a walk visits
// "notifications.actions.showInFinder" after "notifications.importMismatchedBody".
constexpr CopyFieldShape kNotificationsFields[] = {
    TESSARAN_COPY_TEXT(NativeNotificationsCopy, downloadCompleteTitle),
    TESSARAN_COPY_TEXT(NativeNotificationsCopy, downloadCompleteBody),
    TESSARAN_COPY_TEXT(NativeNotificationsCopy, downloadStartedTitle),
    TESSARAN_COPY_TEXT(NativeNotificationsCopy, downloadFailedTitle),
    TESSARAN_COPY_TEXT(NativeNotificationsCopy, exportCompleteTitle),
    TESSARAN_COPY_TEXT(NativeNotificationsCopy, linkOpenedTitle),
    TESSARAN_COPY_TEXT(NativeNotificationsCopy, importFailedTitle),
    TESSARAN_COPY_TEXT(NativeNotificationsCopy, importUnsupportedBody),
    TESSARAN_COPY_TEXT(NativeNotificationsCopy, importTooLargeBody),
    TESSARAN_COPY_TEXT(NativeNotificationsCopy, importUnreadableBody),
    TESSARAN_COPY_TEXT(NativeNotificationsCopy, importMismatchedBody),
    TESSARAN_COPY_RECORD(NativeNotificationsCopy, actions, kNativeNotificationActionsCopyShape),
};
// All twenty are plain texts, so an exchange of two entries is not caught by the compiler; it
// shows up in the array form and in the order of messages and walks.
constexpr CopyFieldShape kTabContextMenuFields[] = {
    TESSARAN_COPY_TEXT(NativeTabContextMenuCopy, colorOrange),
    TESSARAN_COPY_TEXT(NativeTabContextMenuCopy, colorYellow),
    TESSARAN_COPY_TEXT(NativeTabContextMenuCopy, colorGreen),
    TESSARAN_COPY_TEXT(NativeTabContextMenuCopy, colorBlue),
    TESSARAN_COPY_TEXT(NativeTabContextMenuCopy, colorPurple),
    TESSARAN_COPY_TEXT(NativeTabContextMenuCopy, colorPink),
    TESSARAN_COPY_TEXT(NativeTabContextMenuCopy, colorAutomatic),
    TESSARAN_COPY_TEXT(NativeTabContextMenuCopy, colorMenu),
    TESSARAN_COPY_TEXT(NativeTabContextMenuCopy, showProjectName),
    TESSARAN_COPY_TEXT(NativeTabContextMenuCopy, resetName),
    TESSARAN_COPY_TEXT(NativeTabContextMenuCopy, rename),
    TESSARAN_COPY_TEXT(NativeTabContextMenuCopy, newTab),
    TESSARAN_COPY_TEXT(NativeTabContextMenuCopy, duplicate),
    TESSARAN_COPY_TEXT(NativeTabContextMenuCopy, reload),
    TESSARAN_COPY_TEXT(NativeTabContextMenuCopy, copyUrl),
    TESSARAN_COPY_TEXT(NativeTabContextMenuCopy, openInBrowser),
    TESSARAN_COPY_TEXT(NativeTabContextMenuCopy, closeTab),
    TESSARAN_COPY_TEXT(NativeTabContextMenuCopy, closeOthers),
    TESSARAN_COPY_TEXT(NativeTabContextMenuCopy, closeRight),
    TESSARAN_COPY_TEXT(NativeTabContextMenuCopy, reopen),
};
// The one table here, apart from that of the catalog document, with a single field; it is the
// reason for the singular forms in the text helpers below.
constexpr CopyFieldShape kLinkContextMenuFields[] = {
    TESSARAN_COPY_TEXT(NativeLinkContextMenuCopy, openInNewTab),
};
constexpr CopyFieldShape kContextMenusFields[] = {
    TESSARAN_COPY_RECORD(NativeContextMenusCopy, tab, kNativeTabContextMenuCopyShape),
    TESSARAN_COPY_RECORD(NativeContextMenusCopy, link, kNativeLinkContextMenuCopyShape),
};
constexpr CopyFieldShape kWindowsFields[] = {
    TESSARAN_COPY_TEXT(NativeWindowsCopy, about),
    TESSARAN_COPY_TEXT(NativeWindowsCopy, feedback),
    TESSARAN_COPY_TEXT(NativeWindowsCopy, preferences),
};
// The prefixes in these names are no structure: the fourteen texts lie flat, as in
// "dialogs.webviewRuntimeLostTitle".
constexpr CopyFieldShape kDialogsFields[] = {
    TESSARAN_COPY_TEXT(NativeDialogsCopy, importMediaFilter),
    TESSARAN_COPY_TEXT(NativeDialogsCopy, localMediaTitle),
    TESSARAN_COPY_TEXT(NativeDialogsCopy, mediaFilter),
    TESSARAN_COPY_TEXT(NativeDialogsCopy, imagesFilter),
    TESSARAN_COPY_TEXT(NativeDialogsCopy, videosFilter),
    TESSARAN_COPY_TEXT(NativeDialogsCopy, webviewRuntimeLostTitle),
    TESSARAN_COPY_TEXT(NativeDialogsCopy, webviewRuntimeLostBody),
    TESSARAN_COPY_TEXT(NativeDialogsCopy, webviewRuntimeLostRelaunch),
    TESSARAN_COPY_TEXT(NativeDialogsCopy, webviewRuntimeLostQuit),
    TESSARAN_COPY_TEXT(NativeDialogsCopy, webviewRuntimeMissingTitle),
    TESSARAN_COPY_TEXT(NativeDialogsCopy, webviewRuntimeMissingBody),
    TESSARAN_COPY_TEXT(NativeDialogsCopy, exportLogsFailedTitle),
    TESSARAN_COPY_TEXT(NativeDialogsCopy, exportLogsMissingBody),
    TESSARAN_COPY_TEXT(NativeDialogsCopy, exportLogsWriteFailedBody),
};
// The first part of a dotted path is matched against these keys, and their order is the order in
// which a full walk visits the groups.
constexpr CopyFieldShape kShellTranslationsFields[] = {
    TESSARAN_COPY_RECORD(NativeShellTranslations, menus, kNativeMenusCopyShape),
    TESSARAN_COPY_RECORD(NativeShellTranslations, tray, kNativeTrayCopyShape),
    TESSARAN_COPY_RECORD(NativeShellTranslations, recentDownloads, kNativeRecentDownloadsCopyShape),
    TESSARAN_COPY_RECORD(NativeShellTranslations, sync, kNativeSyncCopyShape),
    TESSARAN_COPY_RECORD(NativeShellTranslations, notifications, kNativeNotificationsCopyShape),
    TESSARAN_COPY_RECORD(NativeShellTranslations, contextMenus, kNativeContextMenusCopyShape),
    TESSARAN_COPY_RECORD(NativeShellTranslations, windows, kNativeWindowsCopyShape),
    TESSARAN_COPY_RECORD(NativeShellTranslations, dialogs, kNativeDialogsCopyShape),
};
// Used for reading a catalog's text. Dotted paths start one level below, so they do not begin with
// "native".
constexpr CopyFieldShape kCatalogDocumentFields[] = {
    TESSARAN_COPY_RECORD(NativeCatalogDocument, native, kNativeShellTranslationsShape),
};

}  // namespace

#undef TESSARAN_COPY_TEXT
#undef TESSARAN_COPY_RECORD

// The quoted type name ends up in error messages. It is written by hand and not checked against
// the struct, so a renamed struct needs its string changed here as well.
const CopyRecordShape kNativeAppMenuCopyShape{"NativeAppMenuCopy", kAppMenuFields};
const CopyRecordShape kNativeFileMenuCopyShape{"NativeFileMenuCopy", kFileMenuFields};
const CopyRecordShape kNativeEditMenuCopyShape{"NativeEditMenuCopy", kEditMenuFields};
const CopyRecordShape kNativeViewMenuCopyShape{"NativeViewMenuCopy", kViewMenuFields};
const CopyRecordShape kNativeWindowMenuCopyShape{"NativeWindowMenuCopy", kWindowMenuFields};
const CopyRecordShape kNativeHelpMenuCopyShape{"NativeHelpMenuCopy", kHelpMenuFields};
const CopyRecordShape kNativeMenusCopyShape{"NativeMenusCopy", kMenusFields};
const CopyRecordShape kNativeTrayCopyShape{"NativeTrayCopy", kTrayFields};
const CopyRecordShape kNativeRecentDownloadsCopyShape{"NativeRecentDownloadsCopy", kRecentDownloadsFields};
// The address of this object is its identity: find_cardinal_forms compares against it to recognise
// a set of forms, so the tables must refer to this one object and not to a copy.
const CopyRecordShape kNativeCardinalFormsShape{"NativeCardinalForms", kCardinalFields};
const CopyRecordShape kNativeSyncStatusCopyShape{"NativeSyncStatusCopy", kSyncStatusFields};
const CopyRecordShape kNativeSyncCopyShape{"NativeSyncCopy", kSyncFields};
const CopyRecordShape kNativeNotificationActionsCopyShape{"NativeNotificationActionsCopy", kNotificationActionsFields};
const CopyRecordShape kNativeNotificationsCopyShape{"NativeNotificationsCopy", kNotificationsFields};
const CopyRecordShape kNativeTabContextMenuCopyShape{"NativeTabContextMenuCopy", kTabContextMenuFields};
const CopyRecordShape kNativeLinkContextMenuCopyShape{"NativeLinkContextMenuCopy", kLinkContextMenuFields};
const CopyRecordShape kNativeContextMenusCopyShape{"NativeContextMenusCopy", kContextMenusFields};
const CopyRecordShape kNativeWindowsCopyShape{"NativeWindowsCopy", kWindowsFields};
const CopyRecordShape kNativeDialogsCopyShape{"NativeDialogsCopy", kDialogsFields};
// The starting shape for both the walk over the texts and the search by path.
const CopyRecordShape kNativeShellTranslationsShape{"NativeShellTranslations", kShellTranslationsFields};
const CopyRecordShape kNativeCatalogDocumentShape{"NativeCatalogDocument", kCatalogDocumentFields};

// Joins the record's name into the constant's name: NativeTrayCopy returns kNativeTrayCopyShape. A
// shape constant that breaks this pattern does not compile here. These functions let the reader
// templates pick the shape from the record type, so shape and memory match.
#define TESSARAN_SHAPE_OF(Record)                      \
  template <>                                          \
  const CopyRecordShape& copy_record_shape<Record>() { \
    return k##Record##Shape;                           \
  }
// The order of these lines has no effect; a new record type that is to be read on its own needs a
// line here.
TESSARAN_SHAPE_OF(NativeCatalogDocument)
TESSARAN_SHAPE_OF(NativeShellTranslations)
TESSARAN_SHAPE_OF(NativeMenusCopy)
TESSARAN_SHAPE_OF(NativeAppMenuCopy)
TESSARAN_SHAPE_OF(NativeFileMenuCopy)
TESSARAN_SHAPE_OF(NativeEditMenuCopy)
TESSARAN_SHAPE_OF(NativeViewMenuCopy)
TESSARAN_SHAPE_OF(NativeWindowMenuCopy)
TESSARAN_SHAPE_OF(NativeHelpMenuCopy)
TESSARAN_SHAPE_OF(NativeTrayCopy)
TESSARAN_SHAPE_OF(NativeRecentDownloadsCopy)
TESSARAN_SHAPE_OF(NativeSyncCopy)
TESSARAN_SHAPE_OF(NativeSyncStatusCopy)
TESSARAN_SHAPE_OF(NativeCardinalForms)
TESSARAN_SHAPE_OF(NativeNotificationsCopy)
TESSARAN_SHAPE_OF(NativeNotificationActionsCopy)
TESSARAN_SHAPE_OF(NativeContextMenusCopy)
TESSARAN_SHAPE_OF(NativeTabContextMenuCopy)
TESSARAN_SHAPE_OF(NativeLinkContextMenuCopy)
TESSARAN_SHAPE_OF(NativeWindowsCopy)
TESSARAN_SHAPE_OF(NativeDialogsCopy)
#undef TESSARAN_SHAPE_OF

std::string shape_message_name(const CopyRecordShape& shape) { return fmt::format("struct {}", shape.type_name); }

// NativeTrayCopy gives "struct NativeTrayCopy with 5 elements", NativeLinkContextMenuCopy gives
// "struct NativeLinkContextMenuCopy with 1 element". A nested record counts as one element,
// whatever it contains.
std::string shape_array_text(const CopyRecordShape& shape) {
  const std::size_t count = shape.fields.size();
  return fmt::format("struct {} with {} {}", shape.type_name, count, count == 1 ? "element" : "elements");
}

// The wording depends on the count: "`native`" for one key, "`tab` or `link`" for two, and "one of
// `title`, `empty`, `clear`" from three on. Keys appear in table order, not sorted.
std::string shape_key_list(const CopyRecordShape& shape) {
  const auto& fields = shape.fields;
  if (fields.size() == 1) return fmt::format("`{}`", fields[0].key);
  if (fields.size() == 2) return fmt::format("`{}` or `{}`", fields[0].key, fields[1].key);
  std::string list = "one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("`{}`", fields[i].key);
  }
  return list;
}

namespace {

// Goes depth first through the fields in table order. One `path` buffer is shared by the whole
// recursion, and each level must leave it as it found it.
void visit_texts(const CopyRecordShape& shape, const void* record, std::string& path,
                 const std::function<void(std::string_view, const std::string&)>& visit) {
  for (const auto& field : shape.fields) {
    // Remembers where this level's prefix ends. With "menus.app" the mark is 9; the path grows to
    // "menus.app.title" and is cut back to 9 before "about" is added.
    const std::size_t mark = path.size();
    // The top level starts with an empty path, so its keys get no leading dot.
    if (!path.empty()) path += '.';
    path += field.key;
    // The accessor only computes a member address; the record is never written here.
    void* member = field.member(const_cast<void*>(record));
    if (field.nested == nullptr) {
      // The path is passed as a view into the shared buffer, which changes after the call; a
      // visitor that wants to keep it must copy it. The text is a reference into the record
      // itself.
      visit(path, *static_cast<const std::string*>(member));
    } else {
      visit_texts(*field.nested, member, path, visit);
    }
    // Without this the next sibling would be appended to the current key, as in
    // "menus.app.title.about".
    path.resize(mark);
  }
}

// Walks a dotted path; gives the member and the shape it has (null for a text).
const void* find_member(const NativeShellTranslations& root, std::string_view path,
                        const CopyRecordShape** member_shape) {
  // `shape` and `record` move down together, one level per turn; the accessors are valid only
  // while the shape describes the object that `record` points to.
  const CopyRecordShape* shape = &kNativeShellTranslationsShape;
  const void* record = &root;
  while (true) {
    const std::size_t dot = path.find('.');
    // With no dot left, substr takes the whole remainder. For "menus.file.newTab" the keys are
    // "menus", "file" and "newTab".
    const std::string_view key = path.substr(0, dot);
    const CopyFieldShape* found = nullptr;
    for (const auto& field : shape->fields) {
      if (field.key == key) found = &field;
    }
    // Also the way out for an empty path, a doubled dot or a trailing one: each yields an empty
    // key, and no field has an empty name.
    if (found == nullptr) return nullptr;
    const void* member = found->member(const_cast<void*>(record));
    // The last key decides the result. `member_shape` is written on this path alone, so callers
    // start with null and test the returned pointer first.
    if (dot == std::string_view::npos) {
      *member_shape = found->nested;
      return member;
    }
    // A text has no members, so "tray.open.x" ends here although "tray.open" exists.
    if (found->nested == nullptr) return nullptr;
    shape = found->nested;
    record = member;
    // Drops the key and its dot: "menus.file.newTab" loses six characters and continues as
    // "file.newTab".
    path.remove_prefix(dot + 1);
  }
}

}  // namespace

// Starts with "menus.app.title" and ends with "dialogs.exportLogsWriteFailedBody". Cardinal forms
// are visited one by one, as in "sync.status.attention.one", and empty texts are visited too.
void for_each_copy_text(const NativeShellTranslations& record,
                        const std::function<void(std::string_view, const std::string&)>& visit) {
  std::string path;
  visit_texts(kNativeShellTranslationsShape, &record, path, visit);
}

// The pointer leads into `record`, so it is valid only as long as that record lives and must not
// be taken from a temporary that ends before it is used.
const std::string* find_copy_text(const NativeShellTranslations& record, std::string_view path) {
  const CopyRecordShape* shape = nullptr;
  const void* member = find_member(record, path, &shape);
  // A non-null shape means the path stopped at a record. "sync.status.attention" therefore gives
  // null, while "sync.status.attention.other" gives the text.
  if (member == nullptr || shape != nullptr) return nullptr;
  return static_cast<const std::string*>(member);
}

// The counterpart for counted messages: it accepts "sync.status.attention" and
// "sync.status.upToDateWithPaused". The result points into `record`, as in find_copy_text.
const NativeCardinalForms* find_cardinal_forms(const NativeShellTranslations& record, std::string_view path) {
  const CopyRecordShape* shape = nullptr;
  const void* member = find_member(record, path, &shape);
  // This one comparison turns away both texts, whose shape is null, and other records such as
  // "sync.status". It is also what makes the cast below correct.
  if (member == nullptr || shape != &kNativeCardinalFormsShape) return nullptr;
  return static_cast<const NativeCardinalForms*>(member);
}

}  // namespace tessaran::i18n
