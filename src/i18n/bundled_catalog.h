#pragma once

// File: bundled_catalog.h
//
// The built-in English catalog, compiled into the program from
// src/locales/en_US/native/catalog.json and read afresh at every call (no cache).

#include <string>
#include <string_view>

#include "base/expected.h"
#include "i18n/catalog_text_reader.h"
#include "i18n/copy_records.h"

namespace tessaran::i18n {

// The embedded bytes of the catalog document.
std::string_view bundled_native_catalog_text();

// Reads a catalog document ({"native": {...}}) strictly and gives its `native` member.
Expected<NativeShellTranslations, CatalogReadError> read_native_catalog(std::string_view text);

// "src/locales/en_US/native must match NativeShellTranslations: Error(\"...\", line: L, column: C)"
std::string native_catalog_fatal_message(const CatalogReadError& error);

// The built-in catalog's texts. A document that does not read means the program and
// its own catalog disagree: that is fatal, logged and reported as a panic with the
// message, which ends the process.
NativeShellTranslations load_bundled_native_catalog();

// What load_bundled_native_catalog does with any text; lets tests reach the fatal path.
NativeShellTranslations load_native_catalog_or_panic(std::string_view text);

}  // namespace tessaran::i18n
