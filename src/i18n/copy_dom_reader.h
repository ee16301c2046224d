#pragma once

// File: copy_dom_reader.h
//
// Strict reading of a translation record from an already parsed JSON value, as pages
// hand copies to the locale switch. Object keys are visited in ascending byte order
// (the order nlohmann::json keeps them in), so the first fault met in that order is
// the one reported; missing keys are looked for only after every present key was read.
//
//   auto copy = read_copy_record<NativeShellTranslations>(args["copy"]);
//   if (!copy) return fail(copy.error());

#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "i18n/copy_records.h"
#include "i18n/copy_shape.h"

namespace tessaran::i18n {

// "null", "boolean `true`", "integer `-5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

// Reads `value` as a record of `shape` into `out`; on an error `out` is left in an
// unspecified state.
Result<void> read_copy_record_into(const nlohmann::json& value, const CopyRecordShape& shape, void* out);

template <class Record>
Result<Record> read_copy_record(const nlohmann::json& value) {
  Record record;
  auto read = read_copy_record_into(value, copy_record_shape<Record>(), &record);
  if (!read) return propagate(std::move(read));
  return record;
}

}  // namespace tessaran::i18n
