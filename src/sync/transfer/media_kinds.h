#pragma once

// Which remote files the sync downloads, and from where: media kinds of
// extensions and type words, the link's filters applied to one item, boards and
// placeholders, 3D models and the expiry of their links, the API's time stamps.
// Pure decisions on records already read; nothing here does I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "product_api/product_api.h"
#include "sync/transfer/transfer_records.h"

namespace tessaran::sync {

enum class MediaKind { Image, Video, Audio, Model, Design };

inline constexpr std::string_view kUnsupportedKindText = "v1 only syncs image/video/audio/3D/design files";
inline constexpr std::string_view kNotReadyText = "this file is not ready to download yet";
inline constexpr std::string_view kBoardText = "this item is a board, not a file";
inline constexpr std::string_view kModelNoFileText = "this 3D model has no downloadable file yet";
inline constexpr std::string_view kModelLinkExpiredText = "this 3D model's download link expired; sync will try again";

// "images are turned off for this folder" and its four siblings.
std::string_view kind_turned_off_text(MediaKind kind);
// The filter switch of a kind.
bool kind_enabled(const SyncFilters& filters, MediaKind kind);

// Refusals are the unsupported-kind text.
Result<MediaKind> media_kind_from_extension(std::string_view extension);
Result<MediaKind> media_kind_of(std::optional<std::string_view> type_word, std::string_view extension);
std::optional<MediaKind> item_kind_hint(const product_api::FileItem& item);
bool is_3d_model_item(const product_api::FileItem& item, const product_api::Creation& creation);

std::optional<std::string> url_3d_extension(std::string_view text);
std::optional<std::string> known_3d_format(const nlohmann::ordered_json& value);
std::optional<std::string> model_format_from_metadata(const std::optional<nlohmann::ordered_json>& metadata);
bool has_model_glb_url(const std::optional<nlohmann::ordered_json>& metadata);
// The URL unchanged when it is on the video CDN and its expiry (if any) is not
// before `now`.
std::optional<std::string> usable_model_url(const std::optional<std::string>& url, std::int64_t now);

struct ModelSource {
  std::string url;
  std::string format;
  bool operator==(const ModelSource&) const = default;
};
std::optional<ModelSource> model_download_source(const product_api::Creation& creation, std::int64_t now);

// "2026-01-31T08:05:09.000000Z" as Unix seconds; none for anything unreadable
// or out of the 64-bit range.
std::optional<std::int64_t> parse_api_timestamp(std::string_view text);
// Days since 1970-01-01 (proleptic Gregorian); none on overflow.
std::optional<std::int64_t> days_from_civil(std::int64_t year, std::uint64_t month, std::uint64_t day);

bool recently_created(const product_api::FileItem& item, const product_api::Creation* creation, std::int64_t now);
bool tags_match_selection(bool active, const std::vector<std::int64_t>& selected_ids,
                          const std::vector<product_api::UserTag>& tags);

struct DirectModel {
  std::string url;
  std::string format;
  bool operator==(const DirectModel&) const = default;
};
struct CreationMedia {
  std::string identifier;
  bool operator==(const CreationMedia&) const = default;
};
using ItemDownloadPlan = std::variant<DirectModel, CreationMedia>;

// The plan, or the skip text.
Result<ItemDownloadPlan> plan_item_download(const product_api::FileItem& item, const SyncFilters& filters,
                                            std::int64_t now);
// True while the item may still change on the server.
bool file_item_download_readiness(const product_api::FileItem& item, const SyncFilters& filters, std::int64_t now);

std::optional<std::string> item_type_word(const product_api::FileItem& item);
// An empty extension filled from the type word ("mp4", "mp3", "jpg", "design").
MediaInfo default_extension_for_type(MediaInfo media, const std::optional<std::string>& type_word);
std::string_view expired_model_link_reason(const std::optional<std::string>& stored_reason);

}  // namespace tessaran::sync
