#include "video/export_request.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>

#include "base/log/log.h"
#include "video/export_naming.h"
#include "video/export_queue.h"
#include "video/export_state.h"

namespace tessaran::video {
namespace {

using Json = nlohmann::ordered_json;
using R = ExportRejection;

std::uint64_t to_micros(double seconds) {
  const double micros = std::trunc(seconds * 1e6);
  if (!(micros > 0)) return 0;
  if (micros >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(micros);
}

struct Raw {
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

// ---------------------------------------------------------------------------
// The request's records, read strictly: unknown keys, alias duplicates, wrong types
// and missing required fields fail; every record also reads in positional form.

using Reader = std::function<bool(const Json&)>;

struct FieldSpec {
  std::string_view key;
  std::string_view alias;  // empty: none
  bool required = false;
  Reader read;
};

bool read_record(const Json& value, const std::vector<FieldSpec>& fields) {
  std::vector<bool> seen(fields.size(), false);
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      std::size_t index = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (key == fields[i].key || (!fields[i].alias.empty() && key == fields[i].alias)) index = i;
      }
      if (index == fields.size() || seen[index]) return false;  // unknown key, or both keys of an alias pair
      seen[index] = true;
      if (!fields[index].read(item)) return false;
    }
  } else if (value.is_array()) {
    if (value.size() > fields.size()) return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
      seen[i] = true;
      if (!fields[i].read(value[i])) return false;
    }
  } else {
    return false;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return false;
  }
  return true;
}

bool read_u32(const Json& value, std::optional<std::uint32_t>& out, bool null_ok) {
  if (value.is_null()) return null_ok;
  if (!value.is_number_integer()) return false;
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) return false;
  } else if (value.get<std::int64_t>() < 0 || value.get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  out = value.get<std::uint32_t>();
  return true;
}

bool read_text(const Json& value, std::optional<std::string>& out, bool null_ok) {
  if (value.is_null()) return null_ok;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// A word as a string, or as an object whose one entry is the word with a null value.
bool read_word(const Json& value, std::initializer_list<std::string_view> words, std::optional<std::string>& out,
               bool null_ok) {
  if (value.is_null()) return null_ok;
  std::string word;
  if (value.is_string()) {
    word = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    word = value.begin().key();
  } else {
    return false;
  }
  if (std::find(words.begin(), words.end(), word) == words.end()) return false;
  out = word;
  return true;
}

bool read_rate(const Json& value, std::optional<std::pair<std::string, std::uint32_t>>& out) {
  if (value.is_null()) return true;
  std::optional<std::string> mode;
  std::optional<std::uint32_t> amount;
  if (value.is_object()) {
    auto found = value.find("mode");
    if (found == value.end() || !found->is_string()) return false;
    if (!read_word(*found, {"bitrate", "quality"}, mode, false)) return false;
    auto body = value.find(*mode == "bitrate" ? "kbps" : "value");
    if (body == value.end() || !read_u32(*body, amount, false)) return false;
  } else if (value.is_array()) {
    if (value.empty() || !value[0].is_string() || !read_word(value[0], {"bitrate", "quality"}, mode, false)) {
      return false;
    }
    if (value.size() != 2 || !read_u32(value[1], amount, false)) return false;
  } else {
    return false;
  }
  out = std::pair{*mode, *amount};
  return true;
}

using RawTrimValue = std::variant<std::monostate, std::pair<double, double>, std::pair<std::uint32_t, std::uint32_t>>;

bool read_trim(const Json& value, RawTrimValue& out) {
  if (value.is_null()) return true;
  // Seconds first: an object of exactly "start" and "end", or two numbers.
  if (value.is_object() && value.size() == 2 && value.contains("start") && value.contains("end") &&
      value["start"].is_number() && value["end"].is_number()) {
    out = std::pair{value["start"].get<double>(), value["end"].get<double>()};
    return true;
  }
  if (value.is_array() && value.size() == 2 && value[0].is_number() && value[1].is_number()) {
    out = std::pair{value[0].get<double>(), value[1].get<double>()};
    return true;
  }
  std::optional<std::uint32_t> first, last;
  const bool frames =
      read_record(value, {{"startFrame", "start_frame", true, [&](const Json& v) { return read_u32(v, first, false); }},
                          {"endFrame", "end_frame", true, [&](const Json& v) { return read_u32(v, last, false); }}});
  if (!frames || !first || !last) return false;
  out = std::pair{*first, *last};
  return true;
}

std::optional<Raw> decode(const Json& payload) {
  Raw raw;
  std::optional<std::string> id, url, container, codec, audio_codec;
  auto read_audio = [&](const Json& value) {
    if (value.is_null()) return true;
    raw.has_audio = true;
    return read_record(value, {{"codec", "", true,
                                [&](const Json& v) {
                                  return read_word(v, {"aac", "copy", "none"}, audio_codec, false);
                                }},
                               {"kbps", "", false, [&](const Json& v) { return read_u32(v, raw.audio_kbps, true); }}});
  };
  auto read_scale = [&](const Json& value) {
    if (value.is_null()) return true;
    raw.has_scale = true;
    return read_record(value, {{"width", "", false, [&](const Json& v) { return read_u32(v, raw.width, true); }},
                               {"height", "", false, [&](const Json& v) { return read_u32(v, raw.height, true); }}});
  };
  auto read_video = [&](const Json& value) {
    return read_record(
        value, {{"codec", "", true,
                 [&](const Json& v) {
                   return read_word(v, {"h264", "hevc", "prores", "vp9", "gif", "copy"}, codec, false);
                 }},
                {"bitDepth", "bit_depth", false, [&](const Json& v) { return read_u32(v, raw.bit_depth, true); }},
                {"profile", "", false,
                 [&](const Json& v) {
                   return read_word(v,
                                    {"baseline", "main", "high", "main10", "prores-proxy", "prores-lt", "prores-422",
                                     "prores-422-hq", "prores-4444"},
                                    raw.profile, true);
                 }},
                {"rate", "", false, [&](const Json& v) { return read_rate(v, raw.rate); }},
                {"prefer", "", false,
                 [&](const Json& v) {
                   return read_word(v, {"hardware", "quality"}, raw.prefer, true);
                 }},
                {"scale", "", false, read_scale},
                {"fps", "", false, [&](const Json& v) { return read_u32(v, raw.fps, true); }},
                {"toneMap", "tone_map", false,
                 [&](const Json& v) {
                   return read_word(v, {"auto", "off"}, raw.tone_map, true);
                 }},
                {"faststart", "", false, [&](const Json& v) {
                   if (v.is_null()) return true;
                   if (!v.is_boolean()) return false;
                   raw.faststart = v.get<bool>();
                   return true;
                 }}});
  };
  auto read_output = [&](const Json& value) {
    return read_record(value, {{"container", "", true,
                                [&](const Json& v) {
                                  return read_word(v, {"mp4", "mov", "webm", "gif"}, container, false);
                                }},
                               {"video", "", true, read_video},
                               {"audio", "", false, read_audio}});
  };
  const bool read =
      read_record(payload, {{"id", "", true, [&](const Json& v) { return read_text(v, id, false); }},
                            {"url", "", true, [&](const Json& v) { return read_text(v, url, false); }},
                            {"label", "", false, [&](const Json& v) { return read_text(v, raw.label, true); }},
                            {"trim", "", false, [&](const Json& v) { return read_trim(v, raw.trim); }},
                            {"delivery", "", false,
                             [&](const Json& v) {
                               return read_word(v, {"download", "upload"}, raw.delivery, true);
                             }},
                            {"output", "", true, read_output}});
  if (!read || !id || !url || !container || !codec) return std::nullopt;
  raw.id = *id;
  raw.url = *url;
  raw.container = *container;
  raw.codec = *codec;
  if (raw.has_audio && audio_codec) raw.audio_codec = *audio_codec;
  return raw;
}

std::uint32_t even_side(std::uint32_t side) {
  side = std::clamp<std::uint32_t>(side, 2, 7680);
  return side - side % 2;
}

}  // namespace

std::string_view export_rejection_text(ExportRejection code) {
  static constexpr std::array<std::string_view, 4> kTexts{"bad_payload", "bad_id", "url_rejected",
                                                          "unsupported_combination"};
  return kTexts[static_cast<std::size_t>(code)];
}

std::optional<std::string> web_event_request_id(const nlohmann::ordered_json& payload) {
  if (!payload.is_object() || !payload.contains("id") || !payload["id"].is_string()) return std::nullopt;
  auto id = payload["id"].get<std::string>();
  if (!is_valid_request_id(id)) return std::nullopt;
  return id;
}

bool codec_allows_bit_depth(VideoCodec codec, std::uint32_t bit_depth) {
  switch (codec) {
    case VideoCodec::h264:
    case VideoCodec::gif:
      return bit_depth == 8;
    case VideoCodec::hevc:
    case VideoCodec::vp9:
      return bit_depth == 8 || bit_depth == 10;
    case VideoCodec::prores:
      return bit_depth == 10;
    case VideoCodec::copy:
      return bit_depth == 0;
  }
  return false;
}

namespace {
bool codec_allows_bit_depth(std::string_view codec, int bit_depth) {
  if (codec == "h264" || codec == "gif") return bit_depth == 8;
  if (codec == "hevc" || codec == "vp9") return bit_depth == 8 || bit_depth == 10;
  if (codec == "prores") return bit_depth == 10;
  if (codec == "copy") return bit_depth == 0;
  return false;
}
}  // namespace

namespace {

VideoCodec codec_of(std::string_view word) {
  if (word == "hevc") return VideoCodec::hevc;
  if (word == "prores") return VideoCodec::prores;
  if (word == "vp9") return VideoCodec::vp9;
  if (word == "gif") return VideoCodec::gif;
  if (word == "copy") return VideoCodec::copy;
  return VideoCodec::h264;
}

ExportContainer container_of(std::string_view word) {
  if (word == "mov") return ExportContainer::mov;
  if (word == "webm") return ExportContainer::webm;
  if (word == "gif") return ExportContainer::gif;
  return ExportContainer::mp4;
}

VideoProfile profile_of(std::string_view word) {
  if (word == "baseline") return VideoProfile::baseline;
  if (word == "main") return VideoProfile::main;
  if (word == "high") return VideoProfile::high;
  if (word == "main10") return VideoProfile::main10;
  if (word == "prores-proxy") return VideoProfile::prores_proxy;
  if (word == "prores-lt") return VideoProfile::prores_lt;
  if (word == "prores-422") return VideoProfile::prores_422;
  if (word == "prores-4444") return VideoProfile::prores_4444;
  return VideoProfile::prores_422_hq;
}

AudioCodec audio_of(std::string_view word) {
  if (word == "copy") return AudioCodec::copy;
  if (word == "none") return AudioCodec::none;
  return AudioCodec::aac;
}

}  // namespace

std::variant<ExportRequest, ExportRejection> accept_export_request(const nlohmann::ordered_json& payload,
                                                                   const UrlCheck& url_allowed) {
  auto raw = decode(payload);  // 1
  if (!raw) return R::BadPayload;
  if (!is_valid_request_id(raw->id)) return R::BadId;  // 2
  auto url = Url::parse(raw->url);                     // 3
  if (!url || !url_allowed || !url_allowed(*url)) return R::UrlRejected;

  ExportRequest out;
  out.id = raw->id;
  out.url = std::move(*url);
  if (auto* seconds = std::get_if<std::pair<double, double>>(&raw->trim)) {  // 4
    auto [start, end] = *seconds;
    if (!std::isfinite(start) || !std::isfinite(end)) return R::BadPayload;
    if (start < 0) start = 0;
    double duration = end - start;
    if (!(duration >= 0.05)) return R::BadPayload;
    duration = std::min(duration, 3600.0);
    out.trim = TrimWindow{to_micros(start), to_micros(duration)};
  } else if (auto* frames = std::get_if<std::pair<std::uint32_t, std::uint32_t>>(&raw->trim)) {
    if (frames->first > frames->second) return R::BadPayload;
    out.trim = TrimFrames{frames->first, frames->second};
  }
  const std::string& codec = raw->codec;
  const std::string& container = raw->container;
  const bool trimmed = !std::holds_alternative<std::monostate>(raw->trim);
  if (codec == "copy" && trimmed) return R::UnsupportedCombination;  // 5
  const bool copy_ok = !raw->bit_depth && !raw->profile && !raw->rate && !raw->prefer && !raw->has_scale && !raw->fps;
  if (codec == "copy" && !copy_ok) return R::UnsupportedCombination;  // 7
  const std::string delivery = raw->delivery.value_or("download");
  auto among = [&](std::initializer_list<std::string_view> codecs) {
    return std::find(codecs.begin(), codecs.end(), codec) != codecs.end();
  };
  bool combination = false;  // 6
  if (delivery == "upload") {
    combination = container == "mp4" && among({"h264", "hevc", "copy"});
  } else if (container == "mp4") {
    combination = among({"h264", "hevc", "copy"});
  } else if (container == "mov") {
    combination = among({"h264", "hevc", "prores", "copy"});
  } else if (container == "webm") {
    combination = codec == "vp9";
  } else if (container == "gif") {
    combination = codec == "gif";
  }
  if (!combination) return R::UnsupportedCombination;

  int default_depth = (codec == "hevc" || codec == "prores") ? 10 : 8;  // 8
  if (codec == "copy") {
    default_depth = 0;
  } else if (raw->profile) {
    const auto& profile = *raw->profile;
    const bool fits = codec == "prores" ? profile.starts_with("prores-")
                      : codec == "hevc" ? (profile == "main" || profile == "main10")
                      : codec == "h264" ? (profile == "baseline" || profile == "main" || profile == "high")
                                        : false;
    if (!fits) return R::UnsupportedCombination;
  }
  const int depth = raw->bit_depth ? static_cast<int>(std::min<std::uint32_t>(*raw->bit_depth, 64)) : default_depth;
  if (!codec_allows_bit_depth(codec, depth)) return R::UnsupportedCombination;  // 9

  auto& video = out.output.video;
  out.output.container = container_of(container);
  video.codec = codec_of(codec);
  out.delivery = delivery == "upload" ? Delivery::upload : Delivery::download;
  if (raw->profile) video.profile = profile_of(*raw->profile);
  video.bit_depth = static_cast<std::uint32_t>(depth);
  video.prefer_quality = raw->prefer == "quality";
  std::string rate_mode;
  std::uint32_t rate_value = 0;
  if (raw->rate) {  // 10
    rate_mode = raw->rate->first;
    rate_value = raw->rate->second;
  } else if (among({"h264", "hevc", "vp9"})) {
    rate_mode = "bitrate";
    rate_value = video.prefer_quality ? 60000 : 24000;
  } else if (codec == "gif") {
    rate_mode = "quality";
    rate_value = 80;
  } else {
    rate_mode = "bitrate";
    rate_value = 0;
  }
  if (rate_mode == "quality") {
    rate_value = std::min<std::uint32_t>(rate_value, 100);
  } else if (rate_value != 0) {
    rate_value = std::clamp<std::uint32_t>(rate_value, 200, 800000);
  }
  video.rate = Rate{rate_mode == "quality" ? Rate::Mode::Quality : Rate::Mode::Bitrate, rate_value};
  if (raw->has_scale && (raw->width || raw->height)) {  // 11
    Scale scale;
    if (raw->width) scale.width = even_side(*raw->width);
    if (raw->height) scale.height = even_side(*raw->height);
    video.scale = scale;
  }
  if (raw->fps) video.fps = std::clamp<std::uint32_t>(*raw->fps, 1, 120);  // 12
  std::string audio_codec;
  if (raw->has_audio) {  // 13
    audio_codec = raw->audio_codec;
    if (raw->audio_kbps) out.output.audio.kbps = std::clamp<std::uint32_t>(*raw->audio_kbps, 32, 640);
  } else {
    audio_codec = (container == "mp4" || container == "mov") ? "aac" : "none";
  }
  if ((container == "webm" && audio_codec == "aac") || (container == "gif" && audio_codec != "none")) {
    return R::UnsupportedCombination;
  }
  out.output.audio.codec = audio_of(audio_codec);
  video.faststart = (container == "mp4" || container == "mov") ? raw->faststart.value_or(true) : false;  // 14
  video.tone_map_off = raw->tone_map == "off";
  out.label = clean_file_name_text(raw->label.value_or(""));  // 15
  return out;
}

void handle_media_export_request(ExportEngine& engine, std::string_view name, const nlohmann::ordered_json& payload,
                                 const UrlCheck& url_allowed) {
  if (name == "media-export-cancel") {
    if (auto id = web_event_request_id(payload)) cancel_export_job(engine, *id);
    return;
  }
  auto checked = accept_export_request(payload, url_allowed);
  if (auto* code = std::get_if<ExportRejection>(&checked)) {
    log::warn("tessaran_desktop_lib::ffmpeg", "media export request rejected: {}", export_rejection_text(*code));
    auto id = web_event_request_id(payload);
    if (!id) return;
    record_failed_export_job(engine, *id, export_rejection_text(*code), false, std::nullopt);
    push_export_state(engine);
    return;
  }
  enqueue_export_job(engine, std::move(std::get<ExportRequest>(checked)));
}

}  // namespace tessaran::video
