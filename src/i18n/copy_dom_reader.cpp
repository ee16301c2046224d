/*
 * Copies strings from a parsed JSON value into a record, guided by the record's shape.
 * read_copy_record_into picks the array or object form and hands each value to read_member, which
 * recurses for a nested record and otherwise accepts nothing but a string. The first failure stops
 * the walk, and its message carries no path or position.
 */
#include "i18n/copy_dom_reader.h"

#include <vector>

#include <fmt/format.h>

#include "i18n/value_text.h"

namespace tessaran::i18n {

std::string describe_json_value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      return "null";
    case Type::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    // Signed and unsigned integers are fetched in their own types, so a value above the int64
    // range still prints correctly.
    case Type::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Type::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Type::number_float:
      return fmt::format("floating point `{}`", format_float_for_message(value.get<double>()));
    case Type::string:
      return "string " + quote_for_message(value.get_ref<const std::string&>());
    case Type::array:
    case Type::binary:
      return "sequence";
    case Type::object:
      return "map";
  }
  return "null";
}

namespace {

Result<void> read_member(const nlohmann::json& value, const CopyFieldShape& field, void* record) {
  void* member = field.member(record);
  if (field.nested != nullptr) return read_copy_record_into(value, *field.nested, member);
  if (!value.is_string()) return fail(fmt::format("invalid type: {}, expected a string", describe_json_value(value)));
  *static_cast<std::string*>(member) = value.get_ref<const std::string&>();
  return {};
}

}  // namespace

Result<void> read_copy_record_into(const nlohmann::json& value, const CopyRecordShape& shape, void* out) {
  const std::size_t count = shape.fields.size();
  if (value.is_array()) {
    const std::size_t length = value.size();
    for (std::size_t i = 0; i < count; ++i) {
      // Tested before value[i] is touched, because indexing a const array past its end is
      // undefined. Three elements for NativeTrayCopy give "invalid length 3, expected struct
      // NativeTrayCopy with 5 elements".
      if (i == length) return fail(fmt::format("invalid length {}, expected {}", length, shape_array_text(shape)));
      if (auto read = read_member(value[i], shape.fields[i], out); !read) return read;
    }
    // Extra elements are reported after the first `count` were read, so a wrong type among those
    // is reported instead.
    if (length > count) return fail(fmt::format("invalid length {}, expected fewer elements in array", length));
    return {};
  }
  if (value.is_object()) {
    std::vector<bool> seen(count, false);
    // nlohmann::json keeps object members in a std::map, so this walk is in byte order.
    for (const auto& [key, member_value] : value.items()) {
      // `count` is no valid index, so it marks a key that no field matched.
      std::size_t index = count;
      for (std::size_t i = 0; i < count; ++i) {
        if (shape.fields[i].key == key) index = i;
      }
      if (index == count) return fail(fmt::format("unknown field `{}`, expected {}", key, shape_key_list(shape)));
      if (auto read = read_member(member_value, shape.fields[index], out); !read) return read;
      // A repeated key needs no test here: the parsed object holds a key once.
      seen[index] = true;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!seen[i]) return fail(fmt::format("missing field `{}`", shape.fields[i].key));
    }
    return {};
  }
  return fail(fmt::format("invalid type: {}, expected {}", describe_json_value(value), shape_message_name(shape)));
}

}  // namespace tessaran::i18n
