/*
 * Walks JSON text with a pull reader and stores its strings straight into a record described by a
 * shape. read_record handles one object or array and calls read_member for a value; read_member
 * calls read_record again when the field is itself a record, so the nesting of the shapes drives
 * the recursion. A failure is returned at once through each level, and read_catalog_text_into
 * turns it into a CatalogReadError.
 */
#include "i18n/catalog_text_reader.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/strict_json.h"
#include "i18n/value_text.h"

namespace tessaran::i18n {

std::string CatalogReadError::diagnostic() const {
  return fmt::format("Error({}, line: {}, column: {})", quote_for_message(message), line, column);
}

namespace {

namespace sj = tessaran::strict_json;

// Declared ahead because read_member and read_record call each other.
sj::Status read_record(sj::Reader& reader, const CopyRecordShape& shape, void* out);

sj::Status read_member(sj::Reader& reader, const CopyFieldShape& field, void* record) {
  void* member = field.member(record);
  if (field.nested != nullptr) return read_record(reader, *field.nested, member);
  auto text = reader.read_string();
  if (!text) return propagate(std::move(text));
  *static_cast<std::string*>(member) = std::move(*text);
  return {};
}

// The base read_struct places an unknown or repeated key's error at the byte after
// the key; catalog messages have always named the key's own end, so the object form
// is walked here.
sj::Status read_record(sj::Reader& reader, const CopyRecordShape& shape, void* out) {
  const std::string name = shape_message_name(shape);
  const std::size_t count = shape.fields.size();
  auto next = reader.peek();
  if (!next) return propagate(next);
  if (*next == sj::Next::Array) {
    if (auto begun = reader.begin_array(name); !begun) return begun;
    // Element i belongs to field i. If the array ends early, i is the number of elements already
    // read: three texts for the five-member NativeTrayCopy report length 3.
    for (std::size_t i = 0; i < count; ++i) {
      auto more = reader.has_next_element();
      if (!more) return propagate(more);
      if (!*more) {
        return tl::unexpected(
            reader.error_here(sj::ErrorKind::InvalidLength, sj::message_invalid_length(i, shape_array_text(shape))));
      }
      if (auto read = read_member(reader, shape.fields[i], out); !read) return read;
    }
    return reader.end_array();
  }
  if (*next != sj::Next::Object) return tl::unexpected(reader.invalid_type(name));
  if (auto begun = reader.begin_object(name); !begun) return begun;
  std::vector<bool> seen(count, false);
  while (true) {
    auto key = reader.next_key();
    if (!key) return propagate(key);
    if (!*key) break;
    const auto found = std::find_if(shape.fields.begin(), shape.fields.end(),
                                    [&](const CopyFieldShape& field) { return field.key == **key; });
    if (found == shape.fields.end()) {
      return tl::unexpected(reader.error_after_value(
          sj::ErrorKind::UnknownField, fmt::format("unknown field `{}`, expected {}", **key, shape_key_list(shape))));
    }
    const auto index = static_cast<std::size_t>(found - shape.fields.begin());
    // Tested before the value is read, so a repeated key cannot overwrite the text stored by the
    // first one.
    if (seen[index]) {
      return tl::unexpected(
          reader.error_after_value(sj::ErrorKind::DuplicateField, sj::message_duplicate_field(found->key)));
    }
    seen[index] = true;
    if (auto read = read_member(reader, *found, out); !read) return read;
  }
  // Runs in declaration order, so with several keys absent the one declared first is named.
  for (std::size_t i = 0; i < count; ++i) {
    if (!seen[i]) {
      return tl::unexpected(
          reader.error_here(sj::ErrorKind::MissingField, sj::message_missing_field(shape.fields[i].key)));
    }
  }
  return reader.end_object();
}

}  // namespace

Expected<void, CatalogReadError> read_catalog_text_into(std::string_view text, const CopyRecordShape& shape,
                                                        void* out) {
  sj::Reader reader = sj::Reader::from_text(text);
  auto read = read_record(reader, shape, out);
  // Runs only after a complete record, so an error inside the record is not replaced by one about
  // trailing text.
  if (read) read = reader.finish();
  if (read) return {};
  const sj::ReadError& error = read.error();
  // An error without a position takes the values of a default Position.
  const sj::Position at = error.position.value_or(sj::Position{});
  return tl::unexpected(CatalogReadError{error.message, at.line, at.column});
}

}  // namespace tessaran::i18n
