#pragma once

// The API's records about a folder's files and about creations, read strictly:
// known keys and aliases only (others skipped), a field given twice is refused,
// texts must be strings, integers must fit their range, and the first fault
// fails the whole answer. A record may also come as an array of its fields in
// declaration order; fields past the array's end take their missing-key value.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/strict_json.h"

namespace tessaran::product_api {

struct UserTag {
  std::int64_t id = 0;
  std::string name;
  std::string color;
  bool is_default = false;
  std::string project_reference;

  bool operator==(const UserTag&) const = default;
};

// A creation's identifier names its files on disk, so only 1 to 64 ASCII letters, digits,
// "-" and "_" are taken: nothing that could be a path, a hidden name or reversed text.
inline constexpr std::size_t kMaxCreationIdentifierBytes = 64;
bool is_usable_creation_identifier(std::string_view identifier);
inline constexpr std::string_view kUnusableIdentifierText =
    "the server sent an unusable name as a creation identifier (only letters, digits, \"-\" and \"_\" name a file)";

// The longest file name a record may carry; a longer one refuses its record.
inline constexpr std::size_t kMaxRecordNameBytes = 4096;
// The longest reference a record may carry (references are short opaque names); a
// longer one refuses its record, and is not kept.
inline constexpr std::size_t kMaxRecordReferenceBytes = 256;

// The files a page is asked for, and so the most it may hold.
inline constexpr std::uint32_t kFilesPageSize = 50;
// The JSON values (keys and brackets count) a files page may hold: a file's record with
// its tags, metadata and reactions takes some tens; 1,000 each is far more than any needs.
inline constexpr std::size_t kMaxFilesPageValues = 1000 * kFilesPageSize;

struct Creation {
  std::optional<nlohmann::ordered_json> id;  // a number or a text, as the API gives it
  std::optional<std::string> identifier;     // usable (above) when present
  std::optional<std::string> tool;
  std::optional<std::string> status;
  std::optional<std::string> created_at;
  std::optional<std::string> web_url;  // "webUrl"
  std::optional<std::string> url;
  std::optional<nlohmann::ordered_json> metadata;
  std::vector<UserTag> user_tags;
};

struct FileItem {
  std::optional<std::string> reference;
  std::vector<UserTag> user_tags;
  std::optional<std::string> name;
  std::optional<std::string> created_at;
  std::optional<Creation> creation;
  std::optional<std::string> download_url;
  std::optional<std::string> url;
  std::optional<std::string> tool_file_type;
  std::vector<nlohmann::ordered_json> reactions;  // a null element stays null
};

struct FilesPagePagination {
  std::optional<std::uint64_t> total;
  std::optional<std::uint32_t> last_page;
};

struct FilesPageMeta {
  std::optional<FilesPagePagination> pagination;
};

// A record of a page left out, and why; the page's other records are kept.
struct RefusedFileItem {
  std::optional<std::string> reference;
  std::optional<std::string> name;
  std::string reason;
};

struct FilesPage {
  std::vector<FileItem> data;
  std::optional<FilesPageMeta> meta;
  // Records whose creation's identifier is unusable (kUnusableIdentifierText) or whose
  // name or reference is too long.
  std::vector<RefusedFileItem> refused;
};

// From the text of a response body; the error is the reader's message with
// " at line L column C". A page holds at most kFilesPageSize records (refused and kept
// together) and kMaxFilesPageValues values: more fails the page.
Result<FilesPage> read_files_page(std::string_view text);
Result<Creation> read_creation(std::string_view text);
// From a value parsed earlier (its keys are already unique); no position in errors.
Result<Creation> read_creation_value(const nlohmann::json& value);

// One record by the rules above, in object or array form; `read_field(i)` reads
// the value of shape.fields[i]. Unknown keys are skipped. For readers of other
// API records that follow the same rules.
strict_json::Status read_api_record(strict_json::Reader& reader, const strict_json::Shape& shape,
                                    const std::function<strict_json::Status(std::size_t)>& read_field);

}  // namespace tessaran::product_api
