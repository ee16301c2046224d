/*
 * Reads and writes the file of sync links, and expands a link into its units. Reading goes in two
 * stages: a strict reader first checks the syntax of the whole text, then the span helpers, which
 * do no checking of their own, cut out the version and each link. Each link gets its own Reader,
 * so a bad one is skipped while the others load. Records are read through a Shape whose field
 * order must match the switch in its read function. Writing checks the paths first, then builds
 * the JSON and hands the text to json_file.
 */
#include "sync/engine/links_file.h"

#include <cctype>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json_depth.h"
#include "base/json_file.h"
#include "base/log/log.h"
#include "base/strict_json.h"
#include "base/strict_json_helpers.h"

namespace tessaran::sync {

namespace {

constexpr std::string_view kLinksLogTarget = "tessaran_desktop_lib::sync::config";

using strict_json::Reader;
using strict_json::Status;

// --- Finding the parts of text already known to be valid JSON -------------------------

struct Span {
  // Byte offsets into the whole text, with `end` one past the last byte.
  std::size_t begin = 0;
  std::size_t end = 0;
};

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

// `at` must be on the opening quote; the result is just past the closing one. An escape counts as
// two bytes, so the \" in "a\"b" does not end the string: from 0 the scan visits 1, 2, 4 and 5 and
// returns 6.
std::size_t skip_string(std::string_view text, std::size_t at) {
  ++at;  // opening quote
  while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
  return at + 1;
}

// The end of the value that starts at `at`.
std::size_t skip_json_value(std::string_view text, std::size_t at) {
  if (text[at] == '"') return skip_string(text, at);
  if (text[at] == '{' || text[at] == '[') {
    // One counter serves both kinds of bracket, because the syntax check has already proved that
    // they pair up.
    int depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      // Strings are stepped over whole, so a bracket inside one is not counted. In {"a":["]"]} the
      // depth goes 1, 2, 1, 0 and the quoted bracket changes nothing.
      if (c == '"') {
        at = skip_string(text, at);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return at + 1;
      }
      ++at;
    }
    return at;
  }
  // Numbers, true, false and null have no closing mark; they end at a comma, a closing bracket,
  // white space or the end of the text.
  while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' &&
         !std::isspace(static_cast<unsigned char>(text[at])))
    ++at;
  return at;
}

// The elements of the array at `span`.
std::vector<Span> array_elements(std::string_view text, Span span) {
  // For "[1, 2]" the spans are {1, 2} and {4, 5}; the commas and spaces between belong to neither.
  // "[]" gives an empty list.
  std::vector<Span> out;
  std::size_t at = skip_space(text, span.begin + 1);
  while (at < span.end && text[at] != ']') {
    const std::size_t end = skip_json_value(text, at);
    out.push_back({at, end});
    at = skip_space(text, end);
    if (at < span.end && text[at] == ',') at = skip_space(text, at + 1);
  }
  return out;
}

// The members of the object at `span` as (decoded key, value span), in file order.
std::vector<std::pair<std::string, Span>> object_members(std::string_view text, Span span) {
  std::vector<std::pair<std::string, Span>> out;
  std::size_t at = skip_space(text, span.begin + 1);
  while (at < span.end && text[at] != '}') {
    const std::size_t key_end = skip_string(text, at);
    std::string key = json_depth::parse_bounded<nlohmann::json>(text.substr(at, key_end - at)).get<std::string>();
    at = skip_space(text, key_end);
    at = skip_space(text, at + 1);  // ':'
    const std::size_t end = skip_json_value(text, at);
    out.emplace_back(std::move(key), Span{at, end});
    at = skip_space(text, end);
    if (at < span.end && text[at] == ',') at = skip_space(text, at + 1);
  }
  return out;
}

// --- Records ---------------------------------------------------------------------------

// A record as an object (unknown keys ignored) or as the positional array, whose trailing
// values that have a default may be left out.
Status read_record(Reader& reader, const strict_json::Shape& shape,
                   const std::function<Status(std::size_t)>& read_field) {
  // The next token chooses the form; an object, and also a value of a wrong type, goes to
  // read_struct.
  auto next = reader.peek();
  if (!next) return propagate(next);
  if (*next != strict_json::Next::Array) return strict_json::read_struct(reader, shape, read_field);
  if (auto begun = reader.begin_array(shape.name); !begun) return begun;
  // The position in the array is the index into shape.fields, so the order of the shape is part of
  // the file format.
  const std::size_t count = shape.fields.size();
  for (std::size_t i = 0; i < count; ++i) {
    auto more = reader.has_next_element();
    if (!more) return propagate(more);
    if (!*more) {
      // The array ended early, which is fine only if no field from i on is required. A link with
      // 10 values passes, as fields 10 to 13 have defaults; with 9 it fails on createdAt, field 9.
      for (std::size_t j = i; j < count; ++j) {
        if (shape.fields[j].required) {
          return tl::unexpected(reader.error_here(
              strict_json::ErrorKind::InvalidLength,
              strict_json::message_invalid_length(i, fmt::format("{} with {} elements", shape.name, count))));
        }
      }
      break;
    }
    if (auto read = read_field(i); !read) return read;
  }
  return reader.end_array();
}

// Null empties the slot, while 0 is stored as a value, so a limit of zero stays distinct from no
// limit.
Status read_optional_u64(Reader& reader, std::optional<std::uint64_t>& slot) {
  auto null = reader.take_null();
  if (!null) return propagate(null);
  if (*null) {
    slot.reset();
    return {};
  }
  return strict_json::assign(slot, reader.read_u64());
}

Status read_i64_list(Reader& reader, std::vector<std::int64_t>& slot) {
  if (auto begun = reader.begin_array("a sequence"); !begun) return begun;
  // Cleared first, so the list holds just the values of this array.
  slot.clear();
  while (true) {
    auto more = reader.has_next_element();
    if (!more) return propagate(more);
    if (!*more) break;
    auto value = reader.read_i64();
    if (!value) return propagate(value);
    slot.push_back(*value);
  }
  return reader.end_array();
}

// The index of each entry is the case number in read_filters and the position in the array form. A
// field put in the middle would shift both, so a new one belongs at the end with its own case. All
// entries are optional. The static is built on the first call, and the reference stays valid after
// it.
const strict_json::Shape& filters_shape() {
  static const strict_json::Shape shape{"struct SyncFilters",
                                        {{"images", "", false},
                                         {"video", "", false},
                                         {"audio", "", false},
                                         {"models", "", false},
                                         {"designs", "", false},
                                         {"maxFileBytes", "", false},
                                         {"statusIds", "", false},
                                         {"restrictStatuses", "", false},
                                         {"tagIds", "", false},
                                         {"restrictTags", "", false},
                                         {"likedOnly", "", false},
                                         {"excludeUploads", "", false}},
                                        strict_json::UnknownKeys::Ignore};
  return shape;
}

Status read_filters(Reader& reader, SyncFilters& filters) {
  // A field the input leaves out keeps the default of SyncFilters, not what the caller's object
  // held before.
  filters = SyncFilters{};
  return read_record(reader, filters_shape(), [&](std::size_t field) -> Status {
    switch (field) {
      case 0:
        return strict_json::store(filters.images, reader.read_bool());
      case 1:
        return strict_json::store(filters.video, reader.read_bool());
      case 2:
        return strict_json::store(filters.audio, reader.read_bool());
      case 3:
        return strict_json::store(filters.models, reader.read_bool());
      case 4:
        return strict_json::store(filters.designs, reader.read_bool());
      case 5:
        return read_optional_u64(reader, filters.max_file_bytes);
      case 6:
        return read_i64_list(reader, filters.status_ids);
      case 7:
        return strict_json::store(filters.restrict_statuses, reader.read_bool());
      case 8:
        return read_i64_list(reader, filters.tag_ids);
      case 9:
        return strict_json::store(filters.restrict_tags, reader.read_bool());
      case 10:
        return strict_json::store(filters.liked_only, reader.read_bool());
      // Stands for index 11, excludeUploads; a field added after it needs a case of its own or it
      // would be stored here.
      default:
        return strict_json::store(filters.exclude_uploads, reader.read_bool());
    }
  });
}

// Follows the same index rule as filters_shape, with read_link as its switch. An entry marked
// false may be missing from the file; the others make the link unreadable when absent.
// folderIdentity is optional because sync_link_to_json leaves it out until an identity has been
// taken.
const strict_json::Shape& link_shape() {
  static const strict_json::Shape shape{"struct SyncLink",
                                        {{"folderReference"},
                                         {"folderName"},
                                         {"projectReference"},
                                         {"projectName"},
                                         {"projectType", "", false},
                                         {"ownerUserId", "", false},
                                         {"localPath"},
                                         {"volumeRoot", "", false},
                                         {"paused"},
                                         {"createdAt"},
                                         {"recursive", "", false},
                                         {"maxBytes", "", false},
                                         {"filters", "", false},
                                         {"folderIdentity", "", false}},
                                        strict_json::UnknownKeys::Ignore};
  return shape;
}

const strict_json::Shape& identity_shape() {
  static const strict_json::Shape shape{
      "struct FolderIdentity", {{"device"}, {"inode"}}, strict_json::UnknownKeys::Ignore};
  return shape;
}

// Null leaves the slot empty, as a missing member does.
Status read_identity(Reader& reader, std::optional<LinkedFolderId>& slot) {
  auto null = reader.take_null();
  if (!null) return propagate(null);
  slot.reset();
  if (*null) return {};
  LinkedFolderId identity;
  auto read = read_record(reader, identity_shape(), [&](std::size_t field) -> Status {
    return strict_json::store(field == 0 ? identity.device : identity.inode, reader.read_u64());
  });
  // Filled only after the whole record was read, so an error never leaves an identity with one
  // number set and the other at its default.
  if (read) slot = identity;
  return read;
}

Status read_link(Reader& reader, SyncLink& link) {
  // Starts from a default link, so optional fields that are absent have their defaults.
  link = SyncLink{};
  return read_record(reader, link_shape(), [&](std::size_t field) -> Status {
    switch (field) {
      case 0:
        return strict_json::store(link.folder_reference, reader.read_string());
      case 1:
        return strict_json::store(link.folder_name, reader.read_string());
      case 2:
        return strict_json::store(link.project_reference, reader.read_string());
      case 3:
        return strict_json::store(link.project_name, reader.read_string());
      case 4:
        return strict_json::read_optional_string(reader, link.project_type);
      case 5:
        return strict_json::read_optional_string(reader, link.owner_user_id);
      case 6:
        return strict_json::store(link.local_path, reader.read_string());
      case 7:
        return strict_json::read_optional_string(reader, link.volume_root);
      case 8:
        return strict_json::store(link.paused, reader.read_bool());
      case 9:
        return strict_json::store(link.created_at, reader.read_i64());
      case 10:
        return strict_json::store(link.recursive, reader.read_bool());
      case 11:
        return read_optional_u64(reader, link.max_bytes);
      case 12:
        return read_filters(reader, link.filters);
      // Stands for index 13, folderIdentity.
      default:
        return read_identity(reader, link.folder_identity);
    }
  });
}

// Whether a folder path names its folder through "." or "..": a final ".", any "..", or a
// relative path that begins with "."; a backslash separates as "/" does.
bool has_dot_component(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  // The bound includes path.size(), so a path ending in a separator yields a last empty piece; at
  // = next + 1 then passes the end and stops the loop.
  while (at <= path.size()) {
    std::size_t next = path.find_first_of("/\\", at);
    if (next == std::string_view::npos) next = path.size();
    pieces.push_back(path.substr(at, next - at));
    at = next + 1;
  }
  for (auto piece : pieces) {
    if (piece == "..") return true;
  }
  // Looks for the last piece that is not empty, so trailing separators do not hide a dot: "/a/./"
  // is caught, while "/a/./b" is let through because its last piece is "b".
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
    if (piece->empty()) continue;
    if (*piece == ".") return true;
    break;
  }
  // Only a relative path can begin with the piece "."; an absolute one has an empty first piece.
  // "./a" is caught here.
  const bool relative = path.empty() || (path.front() != '/' && path.front() != '\\');
  return relative && !pieces.empty() && pieces.front() == ".";
}

// A local path the engine may use: absolute (a relative one would follow the working
// folder), without a "." or ".." component that names the folder.
Result<void> check_local_path(const std::string& path) {
  // Both directions use this rule: write_sync_links refuses the whole list over one such path,
  // while read_sync_links_text skips only the link that has it.
  if (path.empty() || path.front() != '/') return fail(fmt::format("localPath \"{}\" is not absolute", path));
  if (has_dot_component(path)) return fail(fmt::format("localPath \"{}\" has a `.`/`..` component", path));
  return {};
}

// The reader sees only this link's text, so an error in it cannot disturb the reading of the next.
Result<SyncLink> read_one_link(std::string_view text) {
  Reader reader = Reader::from_text(text);
  SyncLink link;
  auto status = read_link(reader, link);
  return strict_json::finish_read(reader, std::move(status), std::move(link));
}

// A version that is not an unsigned 32-bit number, such as -1 or "1", fails, and the caller then
// treats the whole file as unreadable.
Result<std::uint32_t> read_version(std::string_view text) {
  Reader reader = Reader::from_text(text);
  auto value = reader.read_u32();
  if (!value) return fail(fmt::format("version: {}", value.error().to_string()));
  return *value;
}

}  // namespace

std::filesystem::path sync_links_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / kSyncLinksFileName;
}

nlohmann::ordered_json sync_filters_to_json(const SyncFilters& filters) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["images"] = filters.images;
  out["video"] = filters.video;
  out["audio"] = filters.audio;
  out["models"] = filters.models;
  out["designs"] = filters.designs;
  // No limit is written as null, which read_optional_u64 reads back as empty.
  out["maxFileBytes"] = filters.max_file_bytes ? nlohmann::ordered_json(*filters.max_file_bytes) : nullptr;
  out["statusIds"] = filters.status_ids;
  out["restrictStatuses"] = filters.restrict_statuses;
  out["tagIds"] = filters.tag_ids;
  out["restrictTags"] = filters.restrict_tags;
  out["likedOnly"] = filters.liked_only;
  out["excludeUploads"] = filters.exclude_uploads;
  return out;
}

// The names must match link_shape letter for letter. Unknown keys are ignored on reading, so a
// name changed only here would lose an optional value without a word and make a link with a
// required one unreadable. link_status_to_json builds on the same object, so a change here also
// reaches that output.
nlohmann::ordered_json sync_link_to_json(const SyncLink& link) {
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["folderReference"] = link.folder_reference;
  out["folderName"] = link.folder_name;
  out["projectReference"] = link.project_reference;
  out["projectName"] = link.project_name;
  out["projectType"] = optional_text(link.project_type);
  out["ownerUserId"] = optional_text(link.owner_user_id);
  out["localPath"] = link.local_path;
  out["volumeRoot"] = optional_text(link.volume_root);
  out["paused"] = link.paused;
  out["createdAt"] = link.created_at;
  out["recursive"] = link.recursive;
  out["maxBytes"] = link.max_bytes ? nlohmann::ordered_json(*link.max_bytes) : nullptr;
  out["filters"] = sync_filters_to_json(link.filters);
  // Left out until taken, so a file an older version reads is the same but for the member.
  if (link.folder_identity) {
    nlohmann::ordered_json identity = nlohmann::ordered_json::object();
    identity["device"] = link.folder_identity->device;
    identity["inode"] = link.folder_identity->inode;
    out["folderIdentity"] = std::move(identity);
  }
  return out;
}

nlohmann::ordered_json sync_links_document(const std::vector<SyncLink>& links) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = kSyncLinksVersion;
  // Set even when there are no links, so an empty list is written as [] and the member is present.
  out["links"] = nlohmann::ordered_json::array();
  for (const SyncLink& link : links) out["links"].push_back(sync_link_to_json(link));
  return out;
}

Result<std::string> serialize_sync_links(const std::vector<SyncLink>& links) {
  // The JSON library throws when it must write a string that is not valid UTF-8, as a path or name
  // may be; callers get a failed result instead.
  try {
    return json_file::pretty_json(sync_links_document(links));
  } catch (const nlohmann::json::exception& error) {
    return fail(fmt::format("Could not serialize the sync links: {}", error.what()));
  }
}

Result<void> write_sync_links(const std::filesystem::path& file, const std::vector<SyncLink>& links,
                              fs::FileSystem& files) {
  // All paths are checked before the file is touched, so a refusal leaves the previous file as it
  // was. A path let through here would be skipped on the next load, and its link lost.
  for (const SyncLink& link : links) {
    if (auto checked = check_local_path(link.local_path); !checked) {
      return fail(fmt::format("Could not serialize the sync links: {}", checked.error()));
    }
  }
  auto text = serialize_sync_links(links);
  if (!text) return fail(text.error());
  auto written = json_file::write_text_file(file, *text, {}, files);
  if (written) return {};
  // Each step has its own message, so the user can tell which one failed; a failed rename takes
  // the return below.
  switch (written.error().step) {
    case json_file::WriteStep::CreateFolder:
      return fail(fmt::format("Could not create the app data directory: {}", written.error().message));
    case json_file::WriteStep::WriteTemp:
      return fail(fmt::format("Could not write the sync links: {}", written.error().message));
    case json_file::WriteStep::Rename:
      break;
  }
  return fail(fmt::format("Could not save the sync links: {}", written.error().message));
}

SyncLinksRead read_sync_links_text(std::string_view text) {
  SyncLinksRead out;
  // Drops what was collected so far, so an unreadable result never carries some of the links. It
  // returns a copy of `out` for the caller to pass on.
  auto unreadable = [&](std::string why) {
    out.unreadable = true;
    out.error = std::move(why);
    out.links.clear();
    out.skipped.clear();
    return out;
  };
  // Syntax first (trailing text included), with the strict reader's message.
  {
    // This must succeed before any span helper runs: they index the text without checks, and even
    // text[top] below needs a value to be there. finish also rejects text after the value.
    Reader reader = Reader::from_text(text);
    auto skipped = reader.skip_value();
    if (skipped) skipped = reader.finish();
    if (!skipped) return unreadable(skipped.error().to_string());
  }
  const std::size_t top = skip_space(text, 0);
  const Span whole{top, skip_json_value(text, top)};
  std::optional<Span> version;
  std::optional<Span> links;
  if (text[top] == '{') {
    std::set<std::string> seen;
    for (const auto& [key, span] : object_members(text, whole)) {
      // Any key given twice at the top level makes the file unreadable, unknown keys included;
      // without this the later span would silently replace the earlier.
      if (!seen.insert(key).second) return unreadable(strict_json::message_duplicate_field(key));
      std::optional<Span>* slot = key == "version" ? &version : key == "links" ? &links : nullptr;
      if (slot == nullptr) continue;
      *slot = span;
    }
  } else if (text[top] == '[') {
    // The array form is [version, links]. Both may be left out from the end: [1] has a version and
    // no links, and [] has neither.
    const auto elements = array_elements(text, whole);
    if (elements.size() > 2) return unreadable("trailing characters");
    if (!elements.empty()) version = elements[0];
    if (elements.size() > 1) links = elements[1];
  } else {
    return unreadable("invalid type, expected struct SyncLinksFileOwned");
  }
  if (version) {
    auto read = read_version(text.substr(version->begin, version->end - version->begin));
    if (!read) return unreadable(read.error());
    out.version = *read;
  }
  // A file without a links member is readable and simply has none; a links member that is not an
  // array is an error.
  if (!links) return out;
  if (text[links->begin] != '[') return unreadable("links: invalid type, expected a sequence");
  std::size_t index = 0;
  for (const Span& element : array_elements(text, *links)) {
    // The number counts positions in the file, skipped links included: if the first of three is
    // bad, the log says link #0 and the next is still #1.
    const std::size_t at = index++;
    auto link = read_one_link(text.substr(element.begin, element.end - element.begin));
    if (!link) {
      out.skipped.push_back(fmt::format("link #{} is unreadable ({}); skipping just that one", at, link.error()));
      continue;
    }
    // Tested before check_local_path, which would refuse the same path, so that the log names the
    // dot component; what the later check still catches is a path that is not absolute.
    if (has_dot_component(link->local_path)) {
      out.skipped.push_back(fmt::format("link #{} has a `.`/`..` component in its folder; skipping it", at));
      continue;
    }
    if (auto checked = check_local_path(link->local_path); !checked) {
      out.skipped.push_back(fmt::format("link #{} is unreadable ({}); skipping just that one", at, checked.error()));
      continue;
    }
    out.links.push_back(std::move(*link));
  }
  return out;
}

// Uses the same read_filters as the links file, so filters from elsewhere may also be an object or
// a positional array, with the same defaults.
Result<SyncFilters> deserialize_sync_filters(Reader& reader) {
  SyncFilters filters;
  auto status = read_filters(reader, filters);
  return strict_json::finish_read(reader, std::move(status), std::move(filters));
}

LoadedSyncLinks load_sync_links(const std::filesystem::path& file, fs::FileSystem& files) {
  LoadedSyncLinks loaded;
  auto text = json_file::read_text_file(file, files);
  if (text.missing()) return loaded;
  // Set before anything is parsed, so each early return below reports a file that was not fully
  // taken over; only the end of the function can set it to true.
  loaded.clean = false;
  // Copies rather than renames, so the original stays in place until the next save.
  auto keep_copy = [&] {
    std::filesystem::path copy = file;
    // For sync-links.json at second 1700000000 the copy is sync-links.unreadable-1700000000.json.
    // A clock before 1970 gives 0 instead of a negative number, and a second copy within the same
    // second overwrites the first.
    copy.replace_extension(fmt::format("unreadable-{}.json", std::max<std::int64_t>(unix_now_secs(), 0)));
    std::error_code failed;
    std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing, failed);
    if (!failed) {
      log::warn(kLinksLogTarget, "sync: kept a copy of the unreadable sync-links.json at {}", copy.string());
    } else {
      log::warn(kLinksLogTarget,
                "sync: could not preserve the unreadable sync-links.json ({}); the next save will overwrite it",
                failed.message());
    }
  };
  // No copy is tried when the file itself could not be read.
  if (text.unreadable()) {
    log::warn(kLinksLogTarget, "sync: could not read {} ({}); treating as no links", file.string(), text.message);
    return loaded;
  }
  SyncLinksRead read = read_sync_links_text(text.text);
  if (read.unreadable) {
    log::warn(kLinksLogTarget, "sync: sync-links.json has unreadable contents ({}); treating as no links", read.error);
    keep_copy();
    return loaded;
  }
  // A newer version is no reason to stop: fields this build does not know are ignored, and the
  // links it can read are still returned.
  if (read.version > kSyncLinksVersion) {
    log::warn(kLinksLogTarget,
              "sync: sync-links.json declares schema version {} but this build understands {}; reading what it can (a "
              "downgrade may have happened)",
              read.version, kSyncLinksVersion);
  }
  for (const std::string& skipped : read.skipped) log::warn(kLinksLogTarget, "sync: sync-links.json {}", skipped);
  // The next save writes only the links that were kept, so the skipped ones would survive in this
  // copy alone.
  if (!read.skipped.empty()) keep_copy();
  // A newer version also counts as not clean, even when each link was read.
  loaded.clean = read.skipped.empty() && read.version <= kSyncLinksVersion;
  loaded.links = std::move(read.links);
  return loaded;
}

// The result is never empty: a link that is not recursive, has no entry in the table or has an
// empty one stands for itself. A recursive link with 3 units in the table gives those 3 and not
// the link as well.
std::vector<SyncLink> expand_link_units(const UnitTable& table, const SyncLink& link) {
  if (link.recursive) {
    // Copied while the lock is held, so the caller's list does not change with the table. If the
    // lock cannot be had the copy stays empty, and the link itself is returned.
    std::vector<SyncLink> copy;
    (void)table.with_lock([&](const std::map<std::string, std::vector<SyncLink>>& units) {
      auto found = units.find(link.folder_reference);
      if (found != units.end()) copy = found->second;
    });
    if (!copy.empty()) return copy;
  }
  return {link};
}

}  // namespace tessaran::sync
