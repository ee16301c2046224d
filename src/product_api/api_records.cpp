/*
 * Turns the JSON of files pages and creations into records, each function moving a shared reader
 * past the value it reads. A record has a shape listing its keys and a read function that picks
 * the target by the key's position in that shape, so the two must change together. Both go through
 * read_api_record, which takes the object form and the array form alike. A fault travels up as a
 * failed status and ends the whole read. The exception is a file record with an overlong name or
 * reference or an unusable identifier: its reason goes into a string passed down from the page,
 * and the record moves to the refused list.
 */
#include "product_api/api_records.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/secrets.h"
#include "base/strict_json.h"

namespace tessaran::product_api {
namespace sj = strict_json;
using sj::Reader;
using sj::Status;

namespace {
Status fail(sj::ReadError error) { return tl::unexpected(std::move(error)); }

// The ranges are spelled out so that the answer does not depend on the locale, and bytes above 127
// are refused.
bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool is_usable_creation_identifier(std::string_view identifier) {
  // The emptiness test is needed because all_of is true for an empty range.
  return !identifier.empty() && identifier.size() <= kMaxCreationIdentifierBytes &&
         std::all_of(identifier.begin(), identifier.end(), is_identifier_char);
}

// Fields absent from the input are not touched here, so the caller passes a freshly constructed
// record whose defaults stand for missing keys.
Status read_api_record(Reader& reader, const sj::Shape& shape, const std::function<Status(std::size_t)>& read_field) {
  auto next = reader.peek();
  if (!next) return fail(next.error());
  if (*next != sj::Next::Array) {
    // Works on a copy, since the shapes are shared constants. The array form is switched off
    // because it is handled below, and unknown keys are ignored whatever the shape asked for.
    sj::Shape object_form = shape;
    object_form.accept_array_form = false;
    object_form.unknown_keys = sj::UnknownKeys::Ignore;
    return sj::read_struct(reader, object_form, read_field);
  }
  if (auto begun = reader.begin_array(shape.name); !begun) return begun;
  const std::size_t count = shape.fields.size();
  for (std::size_t i = 0; i < count; ++i) {
    auto more = reader.has_next_element();
    if (!more) return fail(more.error());
    if (!*more) {
      // The array ended at field i, which is allowed only if none of the remaining fields is
      // required. For a creation sent as [7, "abc"], i is 2, the other seven fields are optional,
      // and they keep their defaults.
      for (std::size_t j = i; j < count; ++j) {
        if (shape.fields[j].required) {
          return fail(
              reader.error_here(sj::ErrorKind::InvalidLength,
                                sj::message_invalid_length(i, fmt::format("{} with {} elements", shape.name, count))));
        }
      }
      break;
    }
    // An element's position is its field number, so reordering a shape changes what the array form
    // means.
    if (auto read = read_field(i); !read) return read;
  }
  return reader.end_array();
}

namespace {

// Appends to the list without clearing it, and has no branch for null as the optional readers do.
// Items read before a fault stay in the list, which matters little as the fault fails the read.
template <class T, class F>
Status read_list(Reader& reader, std::vector<T>& out, F read_one) {
  if (auto begun = reader.begin_array("a sequence"); !begun) return begun;
  while (true) {
    auto more = reader.has_next_element();
    if (!more) return fail(more.error());
    if (!*more) break;
    T item;
    if (auto read = read_one(item); !read) return read;
    out.push_back(std::move(item));
  }
  return reader.end_array();
}

// Null leaves the slot empty, just as a missing key does, while an empty string is kept as a
// present value. Code that uses the slot must therefore test for both.
Status read_optional_text(Reader& reader, std::optional<std::string>& slot) {
  auto null = reader.take_null();
  if (!null) return fail(null.error());
  if (*null) {
    slot.reset();
    return {};
  }
  return sj::assign(slot, reader.read_string());
}

// For fields that are not optional: there is no null branch, and the slot keeps its old value when
// the read fails.
Status read_text(Reader& reader, std::string& slot) {
  auto text = reader.read_string();
  if (!text) return fail(text.error());
  slot = std::move(*text);
  return {};
}

// A JSON null becomes an empty slot, not a stored null value, so a filled slot holds something
// other than null.
Status read_optional_any(Reader& reader, std::optional<nlohmann::ordered_json>& slot) {
  auto null = reader.take_null();
  if (!null) return fail(null.error());
  if (*null) {
    slot.reset();
    return {};
  }
  return sj::assign(slot, reader.read_any());
}

// The order here fixes the case numbers in read_user_tag. A field with a second spelling keeps one
// number: "is_default" and "isDefault" both arrive as 3.
const sj::Shape kUserTagShape{"struct UserTag",
                              {{"id"},
                               {"name", {}, false},
                               {"color", {}, false},
                               {"is_default", "isDefault", false},
                               {"project_reference", "projectReference", false}}};

Status read_user_tag(Reader& reader, UserTag& tag) {
  return read_api_record(reader, kUserTagShape, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: {
        auto id = reader.read_i64();
        if (!id) return fail(id.error());
        tag.id = *id;
        return {};
      }
      case 1:
        return read_text(reader, tag.name);
      case 2:
        return read_text(reader, tag.color);
      case 3: {
        auto flag = reader.read_bool();
        if (!flag) return fail(flag.error());
        tag.is_default = *flag;
        return {};
      }
      // The default branch is the shape's last field, number 4. A field appended to the shape
      // would land here too until it gets its own case.
      default:
        return read_text(reader, tag.project_reference);
    }
  });
}

Status read_user_tags(Reader& reader, std::vector<UserTag>& tags) {
  return read_list(reader, tags, [&](UserTag& tag) { return read_user_tag(reader, tag); });
}

// Nine optional fields, numbered 0 to 8 for read_creation_record. An empty object therefore reads
// as a creation with nothing set.
const sj::Shape kCreationShape{"struct Creation",
                               {{"id", {}, false},
                                {"identifier", {}, false},
                                {"tool", {}, false},
                                {"status", {}, false},
                                {"created_at", {}, false},
                                {"webUrl", {}, false},
                                {"url", {}, false},
                                {"metadata", {}, false},
                                {"user_tags", {}, false}}};

// `refused`, when given, takes an unusable identifier's reason instead of failing the
// read: the record is then left out by its list, and the rest of the answer is kept.
Status read_creation_record(Reader& reader, Creation& creation, std::optional<std::string>* refused = nullptr) {
  return read_api_record(reader, kCreationShape, [&](std::size_t field) -> Status {
    switch (field) {
      case 0:
        return read_optional_any(reader, creation.id);
      case 1: {
        if (auto read = read_optional_text(reader, creation.identifier); !read) return read;
        // Checked only when present: a missing or null identifier passes, but an empty string is
        // refused.
        if (creation.identifier && !is_usable_creation_identifier(*creation.identifier)) {
          if (refused == nullptr) {
            return fail(reader.error_after_value(sj::ErrorKind::Custom, std::string(kUnusableIdentifierText)));
          }
          *refused = std::string(kUnusableIdentifierText);
          // Clearing it keeps the rule that a stored identifier is usable. Reading then goes on
          // through the record's remaining fields, so the reader ends up at the next list element.
          creation.identifier.reset();
        }
        return {};
      }
      case 2:
        return read_optional_text(reader, creation.tool);
      case 3:
        return read_optional_text(reader, creation.status);
      case 4:
        return read_optional_text(reader, creation.created_at);
      case 5:
        return read_optional_text(reader, creation.web_url);
      case 6:
        return read_optional_text(reader, creation.url);
      case 7:
        return read_optional_any(reader, creation.metadata);
      default:
        return read_user_tags(reader, creation.user_tags);
    }
  });
}

// Numbered 0 to 8 for read_file_item; the list fields, user tags and reactions, simply stay empty
// when their keys are missing.
const sj::Shape kFileItemShape{"struct FileItem",
                               {{"reference", {}, false},
                                {"user_tags", {}, false},
                                {"name", {}, false},
                                {"created_at", {}, false},
                                {"creation", {}, false},
                                {"download_url", {}, false},
                                {"url", {}, false},
                                {"tool_file_type", {}, false},
                                {"reactions", {}, false}}};

// The refusal slot is handed on to the file's creation, so a fault in either refuses the whole
// file. With several faults, the one read last gives the reason.
Status read_file_item(Reader& reader, FileItem& item, std::optional<std::string>* refused = nullptr) {
  return read_api_record(reader, kFileItemShape, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: {
        if (auto read = read_optional_text(reader, item.reference); !read) return read;
        // Sizes are in bytes, not characters: 256 pass and 257 are refused.
        if (item.reference && item.reference->size() > kMaxRecordReferenceBytes) {
          // The message is built before the reset below, as it needs the length of the text.
          const std::string why = fmt::format("the server sent a reference of {} bytes (at most {} are read)",
                                              item.reference->size(), kMaxRecordReferenceBytes);
          if (refused == nullptr) return fail(reader.error_after_value(sj::ErrorKind::Custom, why));
          *refused = why;
          // Without a reference, the refused record still counts towards its page's size, but the
          // pager cannot count it as a name.
          item.reference.reset();
        }
        return {};
      }
      case 1:
        return read_user_tags(reader, item.user_tags);
      case 2: {
        if (auto read = read_optional_text(reader, item.name); !read) return read;
        if (item.name && item.name->size() > kMaxRecordNameBytes) {
          const std::string why = fmt::format("the server sent a name of {} bytes (at most {} are read)",
                                              item.name->size(), kMaxRecordNameBytes);
          if (refused == nullptr) return fail(reader.error_after_value(sj::ErrorKind::Custom, why));
          *refused = why;
          // The overlong name is dropped, so the refused entry shows no name and only the reason
          // tells its length.
          item.name.reset();
        }
        return {};
      }
      case 3:
        return read_optional_text(reader, item.created_at);
      case 4: {
        auto null = reader.take_null();
        if (!null) return fail(null.error());
        if (*null) {
          item.creation.reset();
          return {};
        }
        // Read into a local first, so the item gets a creation only when the whole of it could be
        // read.
        Creation creation;
        if (auto read = read_creation_record(reader, creation, refused); !read) return read;
        item.creation = std::move(creation);
        return {};
      }
      case 5: {
        auto read = read_optional_text(reader, item.download_url);
        // A signed download address: its signature is masked in every log line.
        if (read && item.download_url) log::register_url_signatures(*item.download_url);
        return read;
      }
      case 6: {
        auto read = read_optional_text(reader, item.url);
        // Registered as soon as the address is read, before it is known whether the record will be
        // kept, so the addresses of refused records are covered as well.
        if (read && item.url) log::register_url_signatures(*item.url);
        return read;
      }
      case 7:
        return read_optional_text(reader, item.tool_file_type);
      default:
        return read_list(reader, item.reactions, [&](nlohmann::ordered_json& value) {
          auto any = reader.read_any();
          if (!any) return fail(any.error());
          value = std::move(*any);
          // The type is written out because both returns of this lambda must deduce to the same
          // one.
          return Status{};
        });
    }
  });
}

const sj::Shape kPaginationShape{"struct FilesPagePagination", {{"total", {}, false}, {"last_page", {}, false}}};
const sj::Shape kMetaShape{"struct FilesPageMeta", {{"pagination", {}, false}}};
const sj::Shape kFilesPageShape{"struct FilesPage", {{"data", {}, false}, {"meta", {}, false}}};

// The slot and the reader method share T, so a 64-bit total cannot be read with the 32-bit method
// or the other way round.
template <class T>
Status read_optional_number(Reader& reader, std::optional<T>& slot, sj::Expected<T> (Reader::*read)()) {
  auto null = reader.take_null();
  if (!null) return fail(null.error());
  if (*null) {
    slot.reset();
    return {};
  }
  return sj::assign(slot, (reader.*read)());
}

Status read_pagination(Reader& reader, FilesPagePagination& pagination) {
  return read_api_record(reader, kPaginationShape, [&](std::size_t field) -> Status {
    if (field == 0) return read_optional_number(reader, pagination.total, &Reader::read_u64);
    return read_optional_number(reader, pagination.last_page, &Reader::read_u32);
  });
}

Status read_meta(Reader& reader, FilesPageMeta& meta) {
  // The field number is ignored because the shape has a single field. A null pagination leaves the
  // meta record present but empty, and the pager then judges by whether the page is full.
  return read_api_record(reader, kMetaShape, [&](std::size_t) -> Status {
    auto null = reader.take_null();
    if (!null) return fail(null.error());
    if (*null) {
      meta.pagination.reset();
      return {};
    }
    FilesPagePagination pagination;
    if (auto read = read_pagination(reader, pagination); !read) return read;
    meta.pagination = pagination;
    return {};
  });
}

Status read_files_page_record(Reader& reader, FilesPage& page) {
  return read_api_record(reader, kFilesPageShape, [&](std::size_t field) -> Status {
    if (field == 0) {
      page.data.clear();
      page.refused.clear();
      // Written out instead of using read_list, because each element goes to one of two lists and
      // their joint size is limited.
      if (auto begun = reader.begin_array("a sequence"); !begun) return begun;
      while (true) {
        auto more = reader.has_next_element();
        if (!more) return fail(more.error());
        if (!*more) break;
        // Tested before the element is read: with 50 records held, a 51st fails the page unread.
        // Refused records count too, so they cannot stretch a page.
        if (page.data.size() + page.refused.size() >= kFilesPageSize) {
          return fail(reader.error_here(
              sj::ErrorKind::Custom,
              fmt::format("the server sent more than {} files on a page of {}", kFilesPageSize, kFilesPageSize)));
        }
        FileItem item;
        // Declared inside the loop so that one record's reason does not carry over to the next.
        std::optional<std::string> refused;
        // Other faults, such as a number where a text belongs, are not refusals and fail the whole
        // page.
        if (auto read = read_file_item(reader, item, &refused); !read) return read;
        if (refused) {
          // Keeps just the reference, the name and the reason; either of the first two is empty
          // when it was itself too long.
          page.refused.push_back(RefusedFileItem{std::move(item.reference), std::move(item.name), std::move(*refused)});
        } else {
          page.data.push_back(std::move(item));
        }
      }
      return reader.end_array();
    }
    auto null = reader.take_null();
    if (!null) return fail(null.error());
    if (*null) {
      page.meta.reset();
      return {};
    }
    FilesPageMeta meta;
    if (auto read = read_meta(reader, meta); !read) return read;
    page.meta = std::move(meta);
    return {};
  });
}

template <class T, class F>
Result<T> read_whole(Reader reader, F read) {
  // The end of the input is checked only after a good read, so an earlier fault is the one
  // reported. On failure the partly filled record is dropped and only the message returned.
  T record;
  Status status = read(reader, record);
  if (status) status = reader.finish();
  if (!status) return tl::unexpected(status.error().to_string());
  return record;
}

}  // namespace

Result<FilesPage> read_files_page(std::string_view text) {
  // The last argument limits the whole body to 50,000 values, counted across its records and not
  // for each one.
  return read_whole<FilesPage>(Reader::from_text(text, 128, kMaxFilesPageValues), read_files_page_record);
}

Result<Creation> read_creation(std::string_view text) {
  // The lambda supplies the two-argument form read_whole calls, as a default argument is lost when
  // a function is passed by name. With no refusal slot given, an unusable identifier fails the
  // read.
  return read_whole<Creation>(Reader::from_text(text), [](Reader& reader, Creation& creation) {
    return read_creation_record(reader, creation);
  });
}

Result<Creation> read_creation_value(const nlohmann::json& value) {
  // Follows the same rules as the text form, so a value parsed elsewhere gets the same identifier
  // check.
  return read_whole<Creation>(Reader::from_value(value), [](Reader& reader, Creation& creation) {
    return read_creation_record(reader, creation);
  });
}

}  // namespace tessaran::product_api
