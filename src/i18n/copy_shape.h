#pragma once

// File: copy_shape.h
//
// The fixed description of every translation record (type name, members in
// declaration order, each a text or a nested record), shared by the text reader of
// catalog documents and the reader of page-supplied copies, so that both match keys
// and word their messages alike.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "i18n/copy_records.h"

namespace tessaran::i18n {

struct CopyRecordShape;

struct CopyFieldShape {
  std::string_view key;
  const CopyRecordShape* nested;  // null for a text member
  void* (*member)(void* record);  // the member inside a record of the owning shape
};

struct CopyRecordShape {
  std::string_view type_name;  // "NativeMenusCopy"
  std::span<const CopyFieldShape> fields;
};

extern const CopyRecordShape kNativeCatalogDocumentShape;
extern const CopyRecordShape kNativeShellTranslationsShape;
extern const CopyRecordShape kNativeMenusCopyShape;
extern const CopyRecordShape kNativeAppMenuCopyShape;
extern const CopyRecordShape kNativeFileMenuCopyShape;
extern const CopyRecordShape kNativeEditMenuCopyShape;
extern const CopyRecordShape kNativeViewMenuCopyShape;
extern const CopyRecordShape kNativeWindowMenuCopyShape;
extern const CopyRecordShape kNativeHelpMenuCopyShape;
extern const CopyRecordShape kNativeTrayCopyShape;
extern const CopyRecordShape kNativeRecentDownloadsCopyShape;
extern const CopyRecordShape kNativeSyncCopyShape;
extern const CopyRecordShape kNativeSyncStatusCopyShape;
extern const CopyRecordShape kNativeCardinalFormsShape;
extern const CopyRecordShape kNativeNotificationsCopyShape;
extern const CopyRecordShape kNativeNotificationActionsCopyShape;
extern const CopyRecordShape kNativeContextMenusCopyShape;
extern const CopyRecordShape kNativeTabContextMenuCopyShape;
extern const CopyRecordShape kNativeLinkContextMenuCopyShape;
extern const CopyRecordShape kNativeWindowsCopyShape;
extern const CopyRecordShape kNativeDialogsCopyShape;

template <class Record>
const CopyRecordShape& copy_record_shape();

// "struct NativeMenusCopy"
std::string shape_message_name(const CopyRecordShape& shape);
// "struct NativeMenusCopy with 6 elements" ("with 1 element" for one member).
std::string shape_array_text(const CopyRecordShape& shape);
// The expected keys of an unknown-key message: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string shape_key_list(const CopyRecordShape& shape);

// Calls `visit` with the dotted key path ("menus.file.title") of every text under
// `record`, depth first in declaration order: the text positions 0 to 122.
void for_each_copy_text(const NativeShellTranslations& record,
                        const std::function<void(std::string_view path, const std::string& text)>& visit);

// The text or plural group at a dotted key path, or null when the path names none.
const std::string* find_copy_text(const NativeShellTranslations& record, std::string_view path);
const NativeCardinalForms* find_cardinal_forms(const NativeShellTranslations& record, std::string_view path);

}  // namespace tessaran::i18n
