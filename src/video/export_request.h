#pragma once

// A page's export request, read and checked into the record the export queue takes.
// Everything in it comes from page code; the first failed check decides the code.
// The page bridge calls handle_media_export_request for "media-export-request" and
// "media-export-cancel".
//
//   auto checked = accept_export_request(payload, bridge::is_allowed_video_source_url);
//   if (auto* code = std::get_if<ExportRejection>(&checked)) ...

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/result.h"

#include "video/copy_video_request.h"
#include "video/export_engine.h"

namespace tessaran::video {

// Index order.
enum class ExportRejection { BadPayload, BadId, UrlRejected, UnsupportedCombination };
std::string_view export_rejection_text(ExportRejection code);

// The request as a page sent it, every field read but nothing checked yet; words stay
// words until admission.
struct RawExportRequest {
  std::string id;
  std::string url;
  std::optional<std::string> label;
  std::optional<std::string> delivery;
  std::variant<std::monostate, std::pair<double, double>, std::pair<std::uint32_t, std::uint32_t>> trim;
  std::string container;
  std::string codec;
  std::optional<std::uint32_t> bit_depth;
  std::optional<std::string> profile;
  std::optional<std::pair<std::string, std::uint32_t>> rate;
  std::optional<std::string> prefer;
  bool has_scale = false;
  std::optional<std::uint32_t> width, height, fps;
  std::optional<std::string> tone_map;
  std::optional<bool> faststart;
  bool has_audio = false;
  std::string audio_codec;
  std::optional<std::uint32_t> audio_kbps;
};

// Reads the request strictly: an unknown key, both keys of one field, a wrong kind of
// value or a missing field fails with the JSON reader's words ("unknown field `name`,
// expected one of `id`, ..."); every record also reads in positional form. The text goes
// no further than admission, which refuses with "bad_payload".
Result<RawExportRequest> read_raw_export_request(const nlohmann::ordered_json& payload);

// The `id` of a page event (export, cancel, retry and the scrub events) when it is one
// is_valid_request_id (scrub_front.h) takes.
std::optional<std::string> web_event_request_id(const nlohmann::ordered_json& payload);
bool codec_allows_bit_depth(VideoCodec codec, std::uint32_t bit_depth);

std::variant<ExportRequest, ExportRejection> accept_export_request(const nlohmann::ordered_json& payload,
                                                                   const UrlCheck& url_allowed);

// Cancel, or admit and queue; a refusal with a usable id is kept as a failed entry.
void handle_media_export_request(ExportEngine& engine, std::string_view name, const nlohmann::ordered_json& payload,
                                 const UrlCheck& url_allowed);

}  // namespace tessaran::video
