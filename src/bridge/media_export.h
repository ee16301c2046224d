#pragma once

// A page's export request, decoded and checked into the record the export queue takes.
// Everything in it comes from page code; the first failed check decides the code.
//
//   auto checked = validate_export_request(payload);
//   if (auto* code = std::get_if<ExportRejection>(&checked)) ...

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/url/url.h"

namespace tessaran::bridge {

// Index order.
enum class ExportRejection { BadPayload, BadId, UrlRejected, UnsupportedCombination };
std::string_view export_rejection_text(ExportRejection code);

// 8 to 64 ASCII letters, digits and "-".
bool is_valid_request_id(std::string_view id);
std::optional<std::string> web_event_request_id(const nlohmann::ordered_json& payload);

struct ExportTrimSeconds {
  std::uint64_t start_micros = 0;
  std::uint64_t duration_micros = 0;
};
struct ExportTrimFrames {
  std::uint32_t start_frame = 0;
  std::uint32_t end_frame = 0;
};

struct ValidatedExportRequest {
  std::string id;
  std::string url_text;
  Url url;
  std::string label;
  std::string delivery;   // "download" or "upload"
  std::string container;  // mp4, mov, webm, gif
  std::string codec;      // h264, hevc, prores, vp9, gif, copy
  std::optional<std::string> profile;
  int bit_depth = 8;
  std::string rate_mode;  // "bitrate" or "quality"
  std::uint32_t rate_value = 0;
  bool prefer_quality = false;
  bool tone_map_off = false;
  bool faststart = false;
  std::optional<std::uint32_t> scale_width;
  std::optional<std::uint32_t> scale_height;
  std::optional<std::uint32_t> fps;
  std::string audio_codec;  // aac, copy, none
  std::optional<std::uint32_t> audio_kbps;
  std::variant<std::monostate, ExportTrimSeconds, ExportTrimFrames> trim;
};

std::variant<ValidatedExportRequest, ExportRejection> validate_export_request(const nlohmann::ordered_json& payload);

// The export engine's label rule: file-name-safe, at most 120 characters.
std::string clean_export_label(std::string_view label);
bool codec_allows_bit_depth(std::string_view codec, int bit_depth);

}  // namespace tessaran::bridge
