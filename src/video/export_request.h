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
#include <variant>

#include <nlohmann/json.hpp>

#include "video/copy_video_request.h"
#include "video/export_engine.h"

namespace tessaran::video {

// Index order.
enum class ExportRejection { BadPayload, BadId, UrlRejected, UnsupportedCombination };
std::string_view export_rejection_text(ExportRejection code);

// 8 to 64 ASCII letters, digits and "-" (shared with scrubbing).
bool is_valid_request_id(std::string_view id);
std::optional<std::string> web_event_request_id(const nlohmann::ordered_json& payload);
bool codec_allows_bit_depth(VideoCodec codec, std::uint32_t bit_depth);

std::variant<ExportRequest, ExportRejection> accept_export_request(const nlohmann::ordered_json& payload,
                                                                   const UrlCheck& url_allowed);

// Cancel, or admit and queue; a refusal with a usable id is kept as a failed entry.
void handle_media_export_request(ExportEngine& engine, std::string_view name, const nlohmann::ordered_json& payload,
                                 const UrlCheck& url_allowed);

}  // namespace tessaran::video
