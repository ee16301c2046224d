/*
 * Decides whether a remote item can be downloaded and through which route, working on records
 * already read and a `now` in Unix seconds passed in by the caller. plan_item_download runs an
 * item through the folder's filters, then the board and placeholder checks, then splits models
 * from other media; its answer is a plan or the text to show for the skip. The 3D helpers feed
 * that split by looking at type word, tool, metadata and URL, and model_download_source picks a
 * link that has not expired. The time stamp code below supports one question, whether an item is
 * young enough that a missing file may still appear. No state is kept between calls.
 */
#include "sync/transfer/media_kinds.h"

#include <array>
#include <limits>

#include "base/url/url.h"
#include "base/utf8.h"
#include "sync/transfer/transfer_services.h"

namespace tessaran::sync {
namespace {

using product_api::Creation;
using product_api::FileItem;
using Json = nlohmann::ordered_json;

// Entries in these tables must be lower case: contains compares exactly, and the extension lookups
// lower their input first.
constexpr std::array<std::string_view, 13> kImageExtensions = {"jpg",  "jpeg", "png",  "webp", "gif", "avif", "bmp",
                                                               "tiff", "tif",  "heic", "heif", "jxl", "psd"};
constexpr std::array<std::string_view, 8> kVideoExtensions = {"mp4", "mov", "webm", "mkv", "avi", "m4v", "mpeg", "mpg"};
constexpr std::array<std::string_view, 8> kAudioExtensions = {"mp3", "wav", "m4a", "aac", "flac", "ogg", "oga", "opus"};
constexpr std::array<std::string_view, 9> kModelExtensions = {"glb", "gltf", "obj", "fbx", "usdz",
                                                              "spz", "ply",  "stl", "3mf"};
// Holds the same nine formats as kModelExtensions. Add a format to both, or a URL could mark an
// item as a model while its file extension is refused as unsupported.
constexpr std::array<std::string_view, 9> k3dFormats = {"glb", "gltf", "fbx", "obj", "stl",
                                                        "3mf", "usdz", "ply", "spz"};
// Tool names are matched as they come, without lowering case. One of these makes an item a model
// even when it has no URL or metadata.
constexpr std::array<std::string_view, 4> k3dTools = {"image-to-3d", "upload-3d", "rigging-3d", "stock-3d"};
// Items made with these tools are refused with the unsupported-kind text, whatever URL they carry.
constexpr std::array<std::string_view, 4> kVectorTools = {"svg-upload", "image-to-svg", "svg-animation", "svg"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  for (std::string_view entry : list) {
    if (entry == value) return true;
  }
  return false;
}

// Missing, empty and white-space-only text all count as blank.
bool is_blank(const std::optional<std::string>& text) { return !text || utf8::trim_white_space(*text).empty(); }

// An unknown word gives none rather than an error, so that media_kind_of can go on to the
// extension.
std::optional<MediaKind> kind_of_type_word(std::string_view word) {
  const std::string lower = utf8::to_ascii_lowercase(word);
  if (lower == "image") return MediaKind::Image;
  if (lower == "video") return MediaKind::Video;
  if (lower == "audio") return MediaKind::Audio;
  if (lower == "3d" || lower == "glb" || lower == "model") return MediaKind::Model;
  if (lower == "design" || lower == "designer") return MediaKind::Design;
  return std::nullopt;
}

// Accepts the same three words that kind_of_type_word maps to Model; keep the two in step.
bool is_3d_type_word(const std::optional<std::string>& word) {
  if (!word) return false;
  const std::string lower = utf8::to_ascii_lowercase(*word);
  return lower == "3d" || lower == "glb" || lower == "model";
}

// The pointer refers into `object`, so it is valid only while that metadata lives unchanged. Null
// covers absent metadata, metadata that is not an object and a missing key; a JSON null that is
// present is still returned, so callers check the type themselves.
const Json* member(const std::optional<Json>& object, std::string_view key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

const Json* nested(const std::optional<Json>& object, std::string_view parent, std::string_view key) {
  const Json* outer = member(object, parent);
  if (outer == nullptr || !outer->is_object()) return nullptr;
  auto it = outer->find(key);
  return it == outer->end() ? nullptr : &*it;
}

// Passes a null pointer through as none, which lets the result of member or nested go in
// unchecked.
std::optional<std::string> format_of(const Json* value) { return value ? known_3d_format(*value) : std::nullopt; }

// The run of ASCII digits at the start, as a 64-bit value; none without a digit or on overflow.
std::optional<std::int64_t> leading_digits_value(std::string_view text) {
  std::int64_t value = 0;
  std::size_t count = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const int digit = c - '0';
    // Tests before multiplying, because signed overflow is undefined. The bound is exact: the
    // largest 64-bit value itself is still accepted.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++count;
  }
  if (count == 0) return std::nullopt;
  return value;
}

// Scans each occurrence of `key` and takes the first that follows one of the `preceding`
// characters and has readable digits after it. An occurrence that fails either test is passed
// over, so an unreadable value does not hide a later good one.
std::optional<std::int64_t> expiry_after(std::string_view url, std::string_view key, std::string_view preceding) {
  std::size_t from = 0;
  while (true) {
    const std::size_t at = url.find(key, from);
    if (at == std::string_view::npos) return std::nullopt;
    from = at + 1;
    // Requiring a separator keeps a key from matching the tail of a longer name: with "exp=", the
    // text "?myexp=5" is skipped and "?exp=5" gives 5. A match at position 0 has no separator and
    // is skipped too.
    if (at == 0 || preceding.find(url[at - 1]) == std::string_view::npos) continue;
    if (auto value = leading_digits_value(url.substr(at + key.size()))) return value;
  }
}

// "exp=" is looked for in any letter case and wins over "Expires=", which must be spelled exactly
// so. The extra '=' and '~' separators find an expiry packed inside another parameter's value, as
// in "?token=exp=1700000000~acl=x", which gives 1700000000.
std::optional<std::int64_t> model_link_expiry(std::string_view url) {
  const std::string lower = utf8::to_ascii_lowercase(url);
  if (auto value = expiry_after(lower, "exp=", "?&=~")) return value;
  return expiry_after(url, "Expires=", "?&");
}

// A missing or blank identifier counts as a placeholder, so an item that passes this test has a
// non-empty trimmed identifier to plan with.
bool is_placeholder_identifier(const std::optional<std::string>& identifier) {
  if (!identifier) return true;
  const std::string_view id = utf8::trim_white_space(*identifier);
  return id.empty() || id.starts_with("temp-identifier") || id == "placeholder-creation" || id == "empty-creation" ||
         id.find("placeholder-loading-") != std::string_view::npos;
}

// Matches "upload" anywhere in the tool name, in any letter case, so "upload-3d" and "svg-upload"
// both count.
bool is_upload_tool(const std::optional<std::string>& tool) {
  return tool && utf8::to_ascii_lowercase(*tool).find("upload") != std::string::npos;
}

std::string trimmed_identifier(const Creation& creation) {
  return creation.identifier ? std::string(utf8::trim_white_space(*creation.identifier)) : std::string();
}

// The whole text must be digits after an optional sign; '+' is accepted even when `allow_minus` is
// false. With `allow_minus` false the result is never negative, which parse_api_timestamp relies
// on when it casts month and day to unsigned.
std::optional<std::int64_t> parse_decimal(std::string_view text, bool allow_minus) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

// Computes a * b + c, or none when either step leaves the 64-bit range.
std::optional<std::int64_t> checked_mul_add(std::int64_t a, std::int64_t b, std::int64_t c) {
  std::int64_t product = 0;
  std::int64_t sum = 0;
  if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) return std::nullopt;
  return sum;
}

// The creation's stamp takes precedence over the item's. If it is present but unreadable the
// result is none; the item's own stamp is not tried.
std::optional<std::int64_t> item_stamp(const FileItem& item, const Creation* creation) {
  const std::optional<std::string>& text = creation && creation->created_at ? creation->created_at : item.created_at;
  if (!text) return std::nullopt;
  return parse_api_timestamp(*text);
}

}  // namespace

std::string_view kind_turned_off_text(MediaKind kind) {
  switch (kind) {
    case MediaKind::Image:
      return "images are turned off for this folder";
    case MediaKind::Video:
      return "video is turned off for this folder";
    case MediaKind::Audio:
      return "audio is turned off for this folder";
    case MediaKind::Model:
      return "3D models are turned off for this folder";
    case MediaKind::Design:
      return "designs are turned off for this folder";
  }
  return {};
}

bool kind_enabled(const SyncFilters& filters, MediaKind kind) {
  switch (kind) {
    case MediaKind::Image:
      return filters.images;
    case MediaKind::Video:
      return filters.video;
    case MediaKind::Audio:
      return filters.audio;
    case MediaKind::Model:
      return filters.models;
    case MediaKind::Design:
      return filters.designs;
  }
  return false;
}

// The extension comes without its dot, in any letter case. An empty one is in no table and so gets
// the refusal.
Result<MediaKind> media_kind_from_extension(std::string_view extension) {
  const std::string lower = utf8::to_ascii_lowercase(extension);
  if (lower == "design") return MediaKind::Design;
  if (contains(kImageExtensions, lower)) return MediaKind::Image;
  if (contains(kVideoExtensions, lower)) return MediaKind::Video;
  if (contains(kAudioExtensions, lower)) return MediaKind::Audio;
  if (contains(kModelExtensions, lower)) return MediaKind::Model;
  return fail(std::string(kUnsupportedKindText));
}

Result<MediaKind> media_kind_of(std::optional<std::string_view> type_word, std::string_view extension) {
  // This extension is decisive even against a type word: "image" with "design" gives Design.
  if (utf8::equals_ignore_ascii_case(extension, "design")) return MediaKind::Design;
  if (type_word) {
    if (auto kind = kind_of_type_word(*type_word)) return *kind;
  }
  return media_kind_from_extension(extension);
}

// The kind known from the type word alone. The empty extension makes media_kind_of fail when the
// word is missing or unknown, and that failure becomes none.
std::optional<MediaKind> item_kind_hint(const FileItem& item) {
  std::optional<std::string_view> word;
  if (item.tool_file_type) word = *item.tool_file_type;
  auto kind = media_kind_of(word, "");
  // Image gives no hint, so plan_item_download does not refuse on the images switch here. An
  // "image" word may still belong to a 3D model, which is_3d_model_item finds out later.
  if (!kind || *kind == MediaKind::Image) return std::nullopt;
  return *kind;
}

// The order of tests matters: the "world" tool and a video or audio word rule a model out before
// the tool, metadata and URL can rule it in.
bool is_3d_model_item(const FileItem& item, const Creation& creation) {
  if (creation.tool && *creation.tool == "world") return false;
  if (item.tool_file_type) {
    const std::string lower = utf8::to_ascii_lowercase(*item.tool_file_type);
    if (lower == "video" || lower == "audio") return false;
  }
  if (is_3d_type_word(item.tool_file_type)) return true;
  if (creation.tool && contains(k3dTools, *creation.tool)) return true;
  if (has_model_glb_url(creation.metadata)) return true;
  // From here on a URL is needed: a format in the metadata does not make an item a model when
  // there is nothing to fetch.
  if (is_blank(creation.url)) return false;
  if (url_3d_extension(*creation.url)) return true;
  return model_format_from_metadata(creation.metadata).has_value();
}

std::optional<std::string> url_3d_extension(std::string_view text) {
  const std::string lower = utf8::to_ascii_lowercase(text);
  for (std::size_t dot = lower.find('.'); dot != std::string::npos; dot = lower.find('.', dot + 1)) {
    const std::string_view after = std::string_view(lower).substr(dot + 1);
    for (std::string_view format : k3dFormats) {
      if (!after.starts_with(format)) continue;
      if (after.size() == format.size() || after[format.size()] == '?' || after[format.size()] == '#') {
        return std::string(format);
      }
    }
  }
  return std::nullopt;
}

// Gives the trimmed, lower-case name, so " GLB " becomes "glb". Values that are not strings, and
// unknown names, give none.
std::optional<std::string> known_3d_format(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view trimmed = utf8::trim_white_space(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  const std::string lower = utf8::to_ascii_lowercase(trimmed);
  if (!contains(k3dFormats, lower)) return std::nullopt;
  return lower;
}

// The top-level members are read before the nested ones, and the first recognised format wins; an
// unknown value in one place does not stop the search.
std::optional<std::string> model_format_from_metadata(const std::optional<Json>& metadata) {
  if (!metadata || !metadata->is_object()) return std::nullopt;
  if (auto f = format_of(member(metadata, "model_format"))) return f;
  if (auto f = format_of(member(metadata, "format"))) return f;
  for (std::string_view parent : {"modelFile", "modelGlb", "model", "modelStats"}) {
    if (auto f = format_of(nested(metadata, parent, "format"))) return f;
  }
  return std::nullopt;
}

bool has_model_glb_url(const std::optional<Json>& metadata) {
  const Json* value = member(metadata, "model_glb_url");
  return value && value->is_string() && !utf8::trim_white_space(value->get_ref<const std::string&>()).empty();
}

std::optional<std::string> usable_model_url(const std::optional<std::string>& url, std::int64_t now) {
  if (!url) return std::nullopt;
  auto parsed = Url::parse(*url);
  if (!parsed || !is_video_cdn_url(*parsed)) return std::nullopt;
  // A link is still usable in the very second it expires, and one without a readable expiry is
  // taken as not expiring.
  if (auto expiry = model_link_expiry(*url); expiry && now > *expiry) return std::nullopt;
  return *url;
}

// Prefers the metadata's model_glb_url and turns to the creation's own URL when that link is
// absent, blank or not usable now. None means no link can be used at `now`, which
// plan_item_download tells apart from having no link by asking again with another time.
std::optional<ModelSource> model_download_source(const Creation& creation, std::int64_t now) {
  std::optional<std::string> taken;
  if (const Json* glb = member(creation.metadata, "model_glb_url"); glb && glb->is_string()) {
    const std::string candidate(utf8::trim_white_space(glb->get_ref<const std::string&>()));
    if (!candidate.empty()) taken = usable_model_url(candidate, now);
  }
  if (!taken) {
    const std::string tool = creation.tool.value_or("");
    if (creation.tool && tool == "stock-3d") return std::nullopt;
    // Reached when the GLB link could not be used. For this tool the creation's URL does not stand
    // in for it, so an expired GLB link ends in none.
    if (creation.tool && tool == "image-to-3d" && has_model_glb_url(creation.metadata)) return std::nullopt;
    if (is_blank(creation.url)) return std::nullopt;
    const std::string candidate(utf8::trim_white_space(*creation.url));
    // A URL without a 3D extension is accepted only if the metadata names a known format, and not
    // at all for "image-to-3d".
    if (!url_3d_extension(candidate)) {
      if (!model_format_from_metadata(creation.metadata) || (creation.tool && tool == "image-to-3d")) {
        return std::nullopt;
      }
    }
    taken = usable_model_url(candidate, now);
    if (!taken) return std::nullopt;
  }
  // Metadata outranks the URL's extension: a ".glb" link whose model_format is "stl" is reported
  // as "stl". With no format found anywhere, "glb" is assumed.
  std::optional<std::string> format = format_of(member(creation.metadata, "model_format"));
  if (!format) format = format_of(member(creation.metadata, "format"));
  if (!format) format = format_of(nested(creation.metadata, "modelStats", "format"));
  if (!format) format = url_3d_extension(*taken);
  return ModelSource{*taken, format.value_or("glb")};
}

std::optional<std::int64_t> days_from_civil(std::int64_t year, std::uint64_t month, std::uint64_t day) {
  // Months past 12 and days past the month's end run on, as the API's stamps are read.
  if (month > static_cast<std::uint64_t>(INT64_MAX) || day > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  const auto m = static_cast<std::int64_t>(month);
  const auto d = static_cast<std::int64_t>(day);
  std::int64_t y = 0;
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the year's end.
  if (__builtin_sub_overflow(year, m <= 2 ? 1 : 0, &y)) return std::nullopt;
  // Rounds down for negative years as well: -1 gives era -1 and year 399 of that era, where plain
  // division would give era 0 and a negative remainder.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  std::int64_t mp = 0;
  if (__builtin_add_overflow(m, m > 2 ? -3 : 9, &mp)) return std::nullopt;
  std::int64_t doy = 0;
  std::int64_t part = 0;
  // (153 * mp + 2) / 5 is the number of days before month mp, with March as 0: April gives 31, May
  // 61, January 306.
  if (__builtin_mul_overflow(mp, 153, &part) || __builtin_add_overflow(part, 2, &part)) return std::nullopt;
  if (__builtin_add_overflow(part / 5, d, &doy) || __builtin_sub_overflow(doy, 1, &doy)) return std::nullopt;
  std::int64_t doe = 0;
  if (__builtin_add_overflow(yoe * 365 + yoe / 4 - yoe / 100, doy, &doe)) return std::nullopt;
  auto days = checked_mul_add(era, 146097, doe);
  if (!days) return std::nullopt;
  std::int64_t result = 0;
  // Moves day 0 from 0000-03-01 to 1970-01-01. For 1970-01-01 itself, era 4 and year 369 give 4 *
  // 146097 + 135080 = 719468, hence 0.
  if (__builtin_sub_overflow(*days, 719468, &result)) return std::nullopt;
  return result;
}

// Needs a 'T' with three date parts before it and at least hour and minute after it. Clock fields
// are not range-checked but simply added up, so hour 25 runs into the next day.
// "2026-01-31T08:05:09.000000Z" is day 20484, so 20484 * 86400 + 29109 = 1769846709.
std::optional<std::int64_t> parse_api_timestamp(std::string_view text) {
  const std::string_view trimmed = utf8::trim_white_space(text);
  const std::size_t t = trimmed.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  std::string_view date = trimmed.substr(0, t);
  std::string_view time = trimmed.substr(t + 1);

  std::array<std::string_view, 3> parts;
  for (std::size_t i = 0; i < 3; ++i) {
    // A leading '-' is the year's sign; searching from position 1 keeps it from being taken as the
    // first separator.
    const std::size_t dash = i == 0 && date.starts_with('-') ? date.find('-', 1) : date.find('-');
    if (i < 2) {
      if (dash == std::string_view::npos) return std::nullopt;
      parts[i] = date.substr(0, dash);
      date.remove_prefix(dash + 1);
    } else {
      if (dash != std::string_view::npos) return std::nullopt;
      parts[i] = date;
    }
  }
  const auto year = parse_decimal(parts[0], true);
  const auto month = parse_decimal(parts[1], false);
  const auto day = parse_decimal(parts[2], false);
  if (!year || !month || !day) return std::nullopt;

  while (time.ends_with('Z')) time.remove_suffix(1);
  const std::size_t first = time.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const auto hour = parse_decimal(time.substr(0, first), true);
  std::string_view rest = time.substr(first + 1);
  const std::size_t second = rest.find(':');
  const auto minute = parse_decimal(rest.substr(0, second), true);
  // Seconds are optional and count as 0 when there is no second colon; a fraction is cut off, not
  // rounded.
  std::optional<std::int64_t> seconds = 0;
  if (second != std::string_view::npos) {
    std::string_view sec = rest.substr(second + 1);
    sec = sec.substr(0, sec.find(':'));
    seconds = parse_decimal(sec.substr(0, sec.find('.')), true);
  }
  if (!hour || !minute || !seconds) return std::nullopt;

  const auto days = days_from_civil(*year, static_cast<std::uint64_t>(*month), static_cast<std::uint64_t>(*day));
  if (!days) return std::nullopt;
  auto value = checked_mul_add(*days, 86'400, 0);
  if (!value) return std::nullopt;
  value = checked_mul_add(*hour, 3600, *value);
  if (!value) return std::nullopt;
  value = checked_mul_add(*minute, 60, *value);
  if (!value) return std::nullopt;
  return checked_mul_add(*seconds, 1, *value);
}

bool recently_created(const FileItem& item, const Creation* creation, std::int64_t now) {
  const auto stamp = item_stamp(item, creation);
  if (!stamp) return false;
  std::int64_t age = 0;
  // The difference overflows only when the two times are extremely far apart; a stamp ahead of
  // `now` then still counts as recent and one behind it does not.
  if (__builtin_sub_overflow(now, *stamp, &age)) return *stamp > now;
  // Thirty minutes, exclusive: an age of 1799 seconds is recent, 1800 is not. Stamps in the future
  // have a negative age and count as recent.
  return age < 1800;
}

// One shared id is enough. An active filter with nothing selected matches no item, which is what
// the restrict switches produce when their id list is empty.
bool tags_match_selection(bool active, const std::vector<std::int64_t>& selected_ids,
                          const std::vector<product_api::UserTag>& tags) {
  if (!active) return true;
  if (selected_ids.empty() || tags.empty()) return false;
  for (const auto& tag : tags) {
    for (std::int64_t id : selected_ids) {
      if (tag.id == id) return true;
    }
  }
  return false;
}

// The order of the checks decides which text the user sees when several apply; for instance a
// filter mismatch is reported before the item is found to be a board.
Result<ItemDownloadPlan> plan_item_download(const FileItem& item, const SyncFilters& filters, std::int64_t now) {
  if (auto hint = item_kind_hint(item); hint && !kind_enabled(filters, *hint)) {
    return fail(std::string(kind_turned_off_text(*hint)));
  }
  // Null for an item without a creation. The tag and likes filters run before that is refused, so
  // they must cope with null.
  const Creation* creation = item.creation ? &*item.creation : nullptr;
  // The item's own tags are used if there are any, otherwise the creation's; the two lists are not
  // merged. Status and tag ids are both looked up in this one list, and both filters must pass.
  const std::vector<product_api::UserTag>& tags =
      !item.user_tags.empty() || creation == nullptr ? item.user_tags : creation->user_tags;
  if (!tags_match_selection(!filters.status_ids.empty() || filters.restrict_statuses, filters.status_ids, tags) ||
      !tags_match_selection(!filters.tag_ids.empty() || filters.restrict_tags, filters.tag_ids, tags)) {
    return fail(std::string("does not match the selected status or tags"));
  }
  if (filters.liked_only && item.reactions.empty())
    return fail(std::string("does not match the selected likes filter"));
  if (creation == nullptr) return fail(std::string(kBoardText));
  if (filters.exclude_uploads && is_upload_tool(creation->tool)) {
    return fail(std::string("does not match the selected uploads filter"));
  }
  const bool model = is_3d_model_item(item, *creation);
  // Needed besides the hint check above, because an item can prove to be a model through its tool,
  // metadata or URL with no type word saying so.
  if (model && !filters.models) return fail(std::string(kind_turned_off_text(MediaKind::Model)));
  if (is_placeholder_identifier(creation->identifier)) return fail(std::string(kBoardText));
  if (creation->tool && contains(kVectorTools, *creation->tool)) return fail(std::string(kUnsupportedKindText));

  if (model) {
    if (auto source = model_download_source(*creation, now)) return DirectModel{source->url, source->format};
    // Asks again with the earliest possible time, at which no link has expired. A link found now
    // means that expiry was the only obstacle, so the plan carries the creation's identifier
    // instead of the dead URL.
    if (model_download_source(*creation, std::numeric_limits<std::int64_t>::min())) {
      return CreationMedia{trimmed_identifier(*creation)};
    }
    return fail(std::string(recently_created(item, creation, now) ? kNotReadyText : kModelNoFileText));
  }
  // A URL in any of the three places is enough, and so is a type word that names a kind other than
  // image, even with no URL at all.
  if (!is_blank(creation->url) || !is_blank(item.url) || !is_blank(item.download_url) || item_kind_hint(item)) {
    return CreationMedia{trimmed_identifier(*creation)};
  }
  // A completed creation with no URL will not be waited for, so its age is not looked at.
  if (creation->status && *creation->status == "completed") return fail(std::string(kBoardText));
  return fail(std::string(recently_created(item, creation, now) ? kNotReadyText : kBoardText));
}

bool file_item_download_readiness(const FileItem& item, const SyncFilters& filters, std::int64_t now) {
  if (!item.creation) return false;
  const Creation& creation = *item.creation;
  // The images switch is applied here because item_kind_hint stays silent on images and the plan
  // would let them through. Models are exempt, whatever their type word says.
  if (!is_3d_model_item(item, creation) && item.tool_file_type &&
      utf8::equals_ignore_ascii_case(*item.tool_file_type, "image") && !filters.images) {
    return false;
  }
  auto plan = plan_item_download(item, filters, now);
  // A refusal by a filter or as a board is final. The not-ready text keeps the item open even if
  // its status is "completed", as for a young model with no link yet.
  if (!plan) return plan.error() == kNotReadyText && recently_created(item, &creation, now);
  if (creation.status && *creation.status == "completed") return false;
  return recently_created(item, &creation, now);
}

// Withholds the word for a model, so a word such as "image" cannot decide the kind or the default
// extension of a 3D file.
std::optional<std::string> item_type_word(const FileItem& item) {
  if (item.creation && is_3d_model_item(item, *item.creation)) return std::nullopt;
  return item.tool_file_type;
}

// An extension that is already set is kept. Words for 3D models and unknown words leave it empty.
MediaInfo default_extension_for_type(MediaInfo media, const std::optional<std::string>& type_word) {
  if (!media.extension.empty() || !type_word) return media;
  const std::string lower = utf8::to_ascii_lowercase(*type_word);
  if (lower == "video") {
    media.extension = "mp4";
  } else if (lower == "audio") {
    media.extension = "mp3";
  } else if (lower == "image") {
    media.extension = "jpg";
  } else if (lower == "design" || lower == "designer") {
    media.extension = "design";
  }
  return media;
}

// The first expiry is reported as one that will be retried; if that same text is already stored,
// the retry did not help and the no-file text is given instead.
std::string_view expired_model_link_reason(const std::optional<std::string>& stored_reason) {
  if (stored_reason && *stored_reason == kModelLinkExpiredText) return kModelNoFileText;
  return kModelLinkExpiredText;
}

}  // namespace tessaran::sync
