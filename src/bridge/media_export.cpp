/*
 * Turns a page's JSON export request into a checked record or a single rejection code. The payload
 * is first decoded into a Raw, which refuses wrong types and unknown words but keeps absent fields
 * apart from given ones. Validation then checks the id, the URL, the trim and the codec
 * combination in that order, filling in defaults as it goes. The order is part of the result,
 * since the first failure decides the code. Sizes and rates out of range are mostly pulled into
 * range, while settings that cannot go together are refused.
 */
#include "bridge/media_export.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "bridge/policy.h"

namespace tessaran::bridge {
namespace {

using Json = nlohmann::ordered_json;
using R = ExportRejection;

// A JSON null counts as absent. The snake spelling is read only when the camel one is absent or
// null, so the camel one wins if both are given. The pointer leads into `object`.
const Json* field(const Json& object, const char* camel, const char* snake = nullptr) {
  if (auto it = object.find(camel); it != object.end() && !it->is_null()) return &*it;
  if (snake) {
    if (auto it = object.find(snake); it != object.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

// A text among `words`, absent, or a decoding failure.
bool word(const Json& object, const char* key, std::initializer_list<std::string_view> words,
          std::optional<std::string>& out) {
  const Json* value = field(object, key);
  // Absence is a success that leaves `out` empty, so a caller that requires the word must test
  // `out` as well, as decode does for the container.
  if (!value) return true;
  if (!value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  if (std::find(words.begin(), words.end(), text) == words.end()) return false;
  out = text;
  return true;
}

// Has the same three outcomes as word: absent is true with `out` empty, a fitting value is true
// with `out` set, and anything else is false.
bool unsigned32(const Json& object, const char* key, const char* snake, std::optional<std::uint32_t>& out) {
  const Json* value = field(object, key, snake);
  if (!value) return true;
  // The JSON library keeps 30.0 as a floating-point number, so it is refused where 30 is accepted.
  if (!value->is_number_integer()) return false;
  // Large positive values are compared as unsigned, because reading them as int64 could turn them
  // negative. 4294967295 passes and 4294967296 is refused instead of wrapping to 0.
  if (value->is_number_unsigned() ? value->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()
                                  : (value->get<std::int64_t>() < 0 ||
                                     value->get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max())) {
    return false;
  }
  out = value->get<std::uint32_t>();
  return true;
}

std::uint64_t to_micros(double seconds) {
  const double micros = std::trunc(seconds * 1e6);
  // Written as a negated comparison so that NaN also ends here as 0.
  if (!(micros > 0)) return 0;
  // As a double this constant is 2^64, the first value that no longer fits; casting it or anything
  // larger would be undefined behaviour.
  if (micros >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(micros);
}

// The request as the page gave it, with types checked but no defaults applied. Optionals stay
// empty for absent fields because the copy rule and the defaults depend on knowing what was asked
// for; monostate in `trim` means no trim.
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

// Every empty result here becomes BadPayload in validate_export_request. Fields it does not know
// are ignored.
std::optional<Raw> decode(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  Raw raw;
  const Json* id = field(payload, "id");
  const Json* url = field(payload, "url");
  if (!id || !id->is_string() || !url || !url->is_string()) return std::nullopt;
  raw.id = id->get<std::string>();
  raw.url = url->get<std::string>();
  if (const Json* label = field(payload, "label")) {
    if (!label->is_string()) return std::nullopt;
    raw.label = label->get<std::string>();
  }
  if (!word(payload, "delivery", {"download", "upload"}, raw.delivery)) return std::nullopt;
  if (const Json* trim = field(payload, "trim")) {
    if (!trim->is_object()) return std::nullopt;
    const Json* start = field(*trim, "start");
    const Json* end = field(*trim, "end");
    // One seconds key is enough to choose the seconds form, and then both are required: "start"
    // with two frame numbers is refused. An empty trim object fails too, in the frame branch.
    if (start || end) {
      if (!start || !end || !start->is_number() || !end->is_number()) return std::nullopt;
      raw.trim = std::pair{start->get<double>(), end->get<double>()};
    } else {
      std::optional<std::uint32_t> first, last;
      if (!unsigned32(*trim, "startFrame", "start_frame", first) || !unsigned32(*trim, "endFrame", "end_frame", last) ||
          !first || !last) {
        return std::nullopt;
      }
      raw.trim = std::pair{*first, *last};
    }
  }
  const Json* output = field(payload, "output");
  if (!output || !output->is_object()) return std::nullopt;
  std::optional<std::string> container;
  if (!word(*output, "container", {"mp4", "mov", "webm", "gif"}, container) || !container) return std::nullopt;
  raw.container = *container;
  const Json* video = field(*output, "video");
  if (!video || !video->is_object()) return std::nullopt;
  std::optional<std::string> codec;
  if (!word(*video, "codec", {"h264", "hevc", "prores", "vp9", "gif", "copy"}, codec) || !codec) return std::nullopt;
  raw.codec = *codec;
  if (!unsigned32(*video, "bitDepth", "bit_depth", raw.bit_depth)) return std::nullopt;
  if (!word(*video, "profile",
            {"baseline", "main", "high", "main10", "prores-proxy", "prores-lt", "prores-422", "prores-422-hq"},
            raw.profile)) {
    return std::nullopt;
  }
  if (const Json* rate = field(*video, "rate")) {
    if (!rate->is_object()) return std::nullopt;
    std::optional<std::string> mode;
    if (!word(*rate, "mode", {"bitrate", "quality"}, mode) || !mode) return std::nullopt;
    std::optional<std::uint32_t> amount;
    // The mode decides which key holds the amount, and that key is required; the other one is not
    // looked at.
    if (!unsigned32(*rate, *mode == "bitrate" ? "kbps" : "value", nullptr, amount) || !amount) return std::nullopt;
    raw.rate = std::pair{*mode, *amount};
  }
  if (!word(*video, "prefer", {"hardware", "quality"}, raw.prefer)) return std::nullopt;
  if (const Json* scale = field(*video, "scale")) {
    if (!scale->is_object()) return std::nullopt;
    // Set even for an empty scale object, so that codec "copy" is refused when any scale is sent.
    raw.has_scale = true;
    if (!unsigned32(*scale, "width", nullptr, raw.width) || !unsigned32(*scale, "height", nullptr, raw.height)) {
      return std::nullopt;
    }
  }
  if (!unsigned32(*video, "fps", nullptr, raw.fps)) return std::nullopt;
  if (!word(*video, "toneMap", {"auto", "off"}, raw.tone_map)) return std::nullopt;
  if (const Json* faststart = field(*video, "faststart")) {
    if (!faststart->is_boolean()) return std::nullopt;
    raw.faststart = faststart->get<bool>();
  }
  if (const Json* audio = field(*output, "audio")) {
    if (!audio->is_object()) return std::nullopt;
    std::optional<std::string> audio_codec;
    if (!word(*audio, "codec", {"aac", "copy", "none"}, audio_codec) || !audio_codec) return std::nullopt;
    raw.has_audio = true;
    raw.audio_codec = *audio_codec;
    if (!unsigned32(*audio, "kbps", nullptr, raw.audio_kbps)) return std::nullopt;
  }
  return raw;
}

// Clamping comes first, and since both bounds are even, rounding down cannot leave the range: 0
// gives 2, 1081 gives 1080 and 9000 gives 7680.
std::uint32_t even_side(std::uint32_t side) {
  side = std::clamp<std::uint32_t>(side, 2, 7680);
  return side - side % 2;
}

}  // namespace

std::string_view export_rejection_text(ExportRejection code) {
  // The enum value is the index, so the texts must keep the order of ExportRejection.
  static constexpr std::array<std::string_view, 4> kTexts{"bad_payload", "bad_id", "url_rejected",
                                                          "unsupported_combination"};
  return kTexts[static_cast<std::size_t>(code)];
}

bool is_valid_request_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Reads the id without decoding the rest, so an id can be had from a payload that
// validate_export_request refuses.
std::optional<std::string> web_event_request_id(const nlohmann::ordered_json& payload) {
  // The order of these tests matters: a const JSON object must not be indexed with a key it lacks.
  if (!payload.is_object() || !payload.contains("id") || !payload["id"].is_string()) return std::nullopt;
  auto id = payload["id"].get<std::string>();
  if (!is_valid_request_id(id)) return std::nullopt;
  return id;
}

// Depth 0 belongs to "copy" alone, which has no depth of its own to choose. An unknown codec
// allows none.
bool codec_allows_bit_depth(std::string_view codec, int bit_depth) {
  if (codec == "h264" || codec == "gif") return bit_depth == 8;
  if (codec == "hevc" || codec == "vp9") return bit_depth == 8 || bit_depth == 10;
  if (codec == "prores") return bit_depth == 10;
  if (codec == "copy") return bit_depth == 0;
  return false;
}

// Drops forbidden characters, cuts to 120 of those kept, then trims both ends, so " ..my:clip?. "
// gives "myclip". The result can be empty.
std::string clean_export_label(std::string_view label) {
  std::string kept;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < label.size(); ++i) {
    const auto c = static_cast<unsigned char>(label[i]);
    // In UTF-8 a continuation byte has the form 10xxxxxx. Counting only the other bytes makes a
    // multi-byte character count once.
    const bool lead = (c & 0xC0) != 0x80;
    // Stops only at the start of a new character, so the remaining bytes of the 120th are still
    // kept and the cut does not split it.
    if (lead && characters == 120) break;
    if (c < 32 || c == 127 || std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) {
      continue;
    }
    if (lead) ++characters;
    kept += static_cast<char>(c);
  }
  auto drop = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '.' || c == '_'; };
  std::string_view view = kept;
  while (!view.empty() && drop(view.front())) view.remove_prefix(1);
  while (!view.empty() && drop(view.back())) view.remove_suffix(1);
  return std::string(view);
}

// The trailing numbers name the checks and do not all run in numeric order. A rejection returns at
// once, so a half-filled record is never handed out.
std::variant<ValidatedExportRequest, ExportRejection> validate_export_request(const nlohmann::ordered_json& payload) {
  auto raw = decode(payload);  // 1
  if (!raw) return R::BadPayload;
  if (!is_valid_request_id(raw->id)) return R::BadId;  // 2
  auto url = Url::parse(raw->url);                     // 3
  if (!url || !is_allowed_video_source_url(*url)) return R::UrlRejected;

  ValidatedExportRequest out;
  out.id = raw->id;
  out.url_text = raw->url;
  out.url = std::move(*url);
  if (auto* seconds = std::get_if<std::pair<double, double>>(&raw->trim)) {  // 4
    auto [start, end] = *seconds;
    if (!std::isfinite(start) || !std::isfinite(end)) return R::BadPayload;
    // The start moves before the duration is taken, so time before zero does not count: -2 to 3
    // becomes start 0 with a duration of 3, not 5.
    if (start < 0) start = 0;
    double duration = end - start;
    // Also refuses an end that lies before the start. Too long is not an error: 10 to 5000 keeps
    // start 10 and is shortened to 3600 seconds.
    if (!(duration >= 0.05)) return R::BadPayload;
    duration = std::min(duration, 3600.0);
    out.trim = ExportTrimSeconds{to_micros(start), to_micros(duration)};
  } else if (auto* frames = std::get_if<std::pair<std::uint32_t, std::uint32_t>>(&raw->trim)) {
    // Equal frame numbers are accepted.
    if (frames->first > frames->second) return R::BadPayload;
    out.trim = ExportTrimFrames{frames->first, frames->second};
  }
  const std::string& codec = raw->codec;
  const std::string& container = raw->container;
  const bool trimmed = !std::holds_alternative<std::monostate>(raw->trim);
  // This and the next two refusals give the same code, so their order does not show to the caller.
  if (codec == "copy" && trimmed) return R::UnsupportedCombination;  // 5
  // Tone mapping, faststart and audio are left out of this test, so they may accompany a copied
  // video.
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
    // For vp9 and gif no profile fits, so naming one is refused. Copy with a profile was already
    // turned away above.
    const bool fits = codec == "prores" ? profile.starts_with("prores-")
                      : codec == "hevc" ? (profile == "main" || profile == "main10")
                      : codec == "h264" ? (profile == "baseline" || profile == "main" || profile == "high")
                                        : false;
    if (!fits) return R::UnsupportedCombination;
  }
  // The cap keeps the cast within int; without it 4294967295 would become -1. No codec accepts 64,
  // so a capped value is still refused below.
  const int depth = raw->bit_depth ? static_cast<int>(std::min<std::uint32_t>(*raw->bit_depth, 64)) : default_depth;
  if (!codec_allows_bit_depth(codec, depth) || (codec == "prores" && depth != 10)) {  // 9
    return R::UnsupportedCombination;
  }
  out.codec = codec;
  out.container = container;
  out.delivery = delivery;
  out.profile = raw->profile;
  out.bit_depth = depth;
  out.prefer_quality = raw->prefer == "quality";
  // Without a rate from the page, the preference picks the bitrate for h264, hevc and vp9, gif
  // gets quality 80, and prores and copy get 0.
  if (raw->rate) {  // 10
    out.rate_mode = raw->rate->first;
    out.rate_value = raw->rate->second;
  } else if (among({"h264", "hevc", "vp9"})) {
    out.rate_mode = "bitrate";
    out.rate_value = out.prefer_quality ? 60000 : 24000;
  } else if (codec == "gif") {
    out.rate_mode = "quality";
    out.rate_value = 80;
  } else {
    out.rate_mode = "bitrate";
    out.rate_value = 0;
  }
  // Quality has only an upper limit. A bitrate of 0 is left alone, since the clamp would raise it
  // to 200; any other is clamped, so 50 becomes 200.
  if (out.rate_mode == "quality") {
    out.rate_value = std::min<std::uint32_t>(out.rate_value, 100);
  } else if (out.rate_value != 0) {
    out.rate_value = std::clamp<std::uint32_t>(out.rate_value, 200, 800000);
  }
  // Each side is handled alone, so a request may set just one.
  if (raw->width) out.scale_width = even_side(*raw->width);  // 11
  if (raw->height) out.scale_height = even_side(*raw->height);
  if (raw->fps) out.fps = std::clamp<std::uint32_t>(*raw->fps, 1, 120);  // 12
  if (raw->has_audio) {                                                  // 13
    out.audio_codec = raw->audio_codec;
    if (raw->audio_kbps) out.audio_kbps = std::clamp<std::uint32_t>(*raw->audio_kbps, 32, 640);
  } else {
    out.audio_codec = (container == "mp4" || container == "mov") ? "aac" : "none";
  }
  // Tested on the filled-in codec, but the defaults above pass for both containers, so only an
  // explicit choice by the page can fail here.
  if ((container == "webm" && out.audio_codec == "aac") || (container == "gif" && out.audio_codec != "none")) {
    return R::UnsupportedCombination;
  }
  // A request for faststart in webm or gif is dropped without an error.
  out.faststart = (container == "mp4" || container == "mov") ? raw->faststart.value_or(true) : false;  // 14
  out.tone_map_off = raw->tone_map == "off";
  out.label = clean_export_label(raw->label.value_or(""));  // 15
  return out;
}

}  // namespace tessaran::bridge
