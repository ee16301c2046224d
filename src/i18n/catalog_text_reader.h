#pragma once

// File: catalog_text_reader.h
//
// Strict reading of catalog records from JSON text. Keys are matched in the order
// they are written, so an unknown or repeated key fails before its value is looked
// at; every member is required; a record may be an object or an array of its members
// in declaration order. The first fault ends the reading with its message and the
// line and column where the reader stood.
//
//   auto document = read_catalog_text<NativeCatalogDocument>(bytes);
//   if (!document) log(document.error().diagnostic());

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/expected.h"
#include "i18n/copy_records.h"
#include "i18n/copy_shape.h"

namespace tessaran::i18n {

struct CatalogReadError {
  std::string message;
  std::size_t line = 0;    // from 1
  std::size_t column = 0;  // bytes into the line up to the reader's place

  // Error("missing field `quit`", line: 12, column: 5)
  std::string diagnostic() const;
  bool operator==(const CatalogReadError&) const = default;
};

// Reads one whole document whose top record has `shape` into `out`; after the record
// only whitespace may follow. On an error `out` is left in an unspecified state.
Expected<void, CatalogReadError> read_catalog_text_into(std::string_view text, const CopyRecordShape& shape, void* out);

template <class Record>
Expected<Record, CatalogReadError> read_catalog_text(std::string_view text) {
  Record record;
  auto read = read_catalog_text_into(text, copy_record_shape<Record>(), &record);
  if (!read) return propagate(std::move(read));
  return record;
}

}  // namespace tessaran::i18n
