#pragma once

// Writes translation records back to JSON for tests: the program itself never does.

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "i18n/copy_records.h"
#include "i18n/copy_shape.h"

namespace tessaran::i18n::testing {

// The built-in catalog file lists the tab group's keys in this order, not the
// declaration order.
inline constexpr std::array<std::string_view, 20> kCatalogTabKeyOrder{
    "newTab",     "duplicate",   "reload",    "copyUrl",    "openInBrowser",   "closeTab",    "closeOthers",
    "closeRight", "reopen",      "rename",    "resetName",  "showProjectName", "colorMenu",   "colorAutomatic",
    "colorPink",  "colorPurple", "colorBlue", "colorGreen", "colorYellow",     "colorOrange",
};

inline nlohmann::ordered_json record_to_json(const CopyRecordShape& shape, const void* record,
                                             bool catalog_order = true) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  auto write_field = [&](const CopyFieldShape& field) {
    void* member = field.member(const_cast<void*>(record));
    if (field.nested == nullptr) {
      out[std::string(field.key)] = *static_cast<const std::string*>(member);
    } else {
      out[std::string(field.key)] = record_to_json(*field.nested, member, catalog_order);
    }
  };
  if (catalog_order && &shape == &kNativeTabContextMenuCopyShape) {
    for (const auto key : kCatalogTabKeyOrder) {
      for (const auto& field : shape.fields) {
        if (field.key == key) write_field(field);
      }
    }
  } else {
    for (const auto& field : shape.fields) write_field(field);
  }
  return out;
}

// A copy as a page would send it (keys in declaration order).
inline nlohmann::json copy_to_json(const NativeShellTranslations& copy) {
  return nlohmann::json::parse(record_to_json(kNativeShellTranslationsShape, &copy, false).dump());
}

// The catalog file's exact format: two-space indent, a final line feed.
inline std::string catalog_document_text(const NativeShellTranslations& copy) {
  nlohmann::ordered_json document;
  document["native"] = record_to_json(kNativeShellTranslationsShape, &copy);
  return document.dump(2) + "\n";
}

}  // namespace tessaran::i18n::testing
