/*
 * Turns the JSON of a page's export event into either a queued job, a cancellation or a recorded
 * refusal. Reading and admission are separate passes: the readers fill a RawExportRequest with
 * words and numbers just as sent, then accept_export_request checks them in a fixed order, fills
 * in defaults and clamps ranges. The nested readers share one Reader cursor and one raw record, so
 * each must consume exactly its own value before it returns. The word tables are the link between
 * the passes, since the later word-to-enum mappings rely on unlisted words having been refused
 * already.
 */
#include "video/export_request.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/strict_json.h"
#include "base/strict_json_helpers.h"
#include "video/export_naming.h"
#include "video/export_queue.h"
#include "video/export_state.h"
#include "video/scrub_front.h"

namespace tessaran::video {
namespace {

using Json = nlohmann::ordered_json;
using R = ExportRejection;

// Truncates toward zero, so 1.5 becomes 1500000 and anything below one microsecond becomes 0. The
// negated comparison also sends NaN to 0, because every comparison with NaN is false.
std::uint64_t to_micros(double seconds) {
  const double micros = std::trunc(seconds * 1e6);
  if (!(micros > 0)) return 0;
  // The literal rounds to 2^64 as a double, one past the largest uint64. Casting a value that
  // large is undefined behaviour, so it saturates here first.
  if (micros >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(micros);
}

namespace sj = strict_json;
using sj::Reader;
using sj::Status;
using Words = std::vector<std::string_view>;

Status error(std::string message) {
  return tl::unexpected(sj::ReadError{sj::ErrorKind::Custom, std::move(message), {}});
}

// A null leaves the slot as it was, which makes an explicit null equal to a missing key. The
// member pointer picks which typed read runs on a value that is there.
template <class T>
Status store_optional(std::optional<T>& slot, Reader& reader, sj::Expected<T> (Reader::*read)()) {
  auto null = reader.take_null();
  if (!null) return propagate(null);
  if (*null) return {};
  return sj::assign(slot, (reader.*read)());
}

// How a value is named in a type error: "integer `1`", "string \"x\"", "map".
std::string invalid_type_of(const Json& value, std::string_view expected) {
  return Reader::from_value(value).invalid_type(expected).message;
}

// A record in object form (strict_json's rules) or in positional form: element i is
// field i, optional fields past the last element are absent, a missing required one
// fails at its position, and elements past the last field fail.
Status read_record(Reader& reader, const sj::Shape& shape, const std::function<Status(std::size_t)>& read_field) {
  auto next = reader.peek();
  if (!next) return propagate(next);
  if (*next != sj::Next::Array) return sj::read_struct(reader, shape, read_field);
  if (auto begun = reader.begin_array(shape.name); !begun) return begun;
  const std::size_t count = shape.fields.size();
  for (std::size_t i = 0; i < count; ++i) {
    auto more = reader.has_next_element();
    if (!more) return propagate(more);
    if (*more) {
      if (auto read = read_field(i); !read) return read;
      continue;
    }
    // The array ended at i, which is fine if no required field remains. The error names the first
    // required position, not where the array stopped: ["a", "u"] as a whole request ends at 2, but
    // label, trim and delivery are optional, so it reports 5 for the output.
    for (std::size_t j = i; j < count; ++j) {
      if (shape.fields[j].required) {
        return error(sj::message_invalid_length(j, fmt::format("{} with {} elements", shape.name, count)));
      }
    }
    return reader.end_array();
  }
  // Extra elements are skipped and counted to the end, so that the message can give the real
  // length: three elements for the two-field scale report 3.
  std::size_t length = count;
  while (true) {
    auto more = reader.has_next_element();
    if (!more) return propagate(more);
    if (!*more) break;
    if (auto skipped = reader.skip_value(); !skipped) return skipped;
    ++length;
  }
  if (length > count) return error(sj::message_invalid_length(length, "fewer elements in array"));
  return reader.end_array();
}

// Array form is switched off here because read_record handles arrays itself and passes only the
// other kinds on to read_struct.
sj::Shape shape_of(std::string_view name, std::vector<sj::Field> fields) {
  return sj::Shape{name, std::move(fields), sj::UnknownKeys::Refuse, /*accept_array_form=*/false, {}};
}

// A word as a string, or as a map whose one entry is the word with a null value.
Status read_word(Reader& reader, const Words& words, std::optional<std::string>& out, bool null_ok) {
  if (null_ok) {
    auto null = reader.take_null();
    if (!null) return propagate(null);
    if (*null) return {};
  }
  auto next = reader.peek();
  if (!next) return propagate(next);
  std::string word;
  Json entry_value;
  if (*next == sj::Next::String) {
    word = *reader.read_string();
  } else if (*next == sj::Next::Object) {
    auto map = reader.read_any();
    if (!map) return propagate(map);
    // The map form looks like {"h264": null}. An empty map or one with two entries names no single
    // word, so it fails before any key is looked at.
    if (map->size() != 1) return error("invalid value: map, expected map with a single key");
    word = map->begin().key();
    entry_value = map->begin().value();
  } else {
    return tl::unexpected(reader.invalid_type("string or map"));
  }
  if (std::find(words.begin(), words.end(), word) == words.end()) {
    return error(sj::message_unknown_variant(word, words));
  }
  // Checked after the word, so an unknown word is reported ahead of a bad payload. For the string
  // form entry_value was never assigned and is still null, so it passes.
  if (!entry_value.is_null()) return error(invalid_type_of(entry_value, "unit variant"));
  out = std::move(word);
  return {};
}

const Words kContainers{"mp4", "mov", "webm", "gif"};
const Words kCodecs{"h264", "hevc", "prores", "vp9", "gif", "copy"};
const Words kProfiles{"baseline",  "main",       "high",          "main10",     "prores-proxy",
                      "prores-lt", "prores-422", "prores-422-hq", "prores-4444"};
const Words kPreferences{"hardware", "quality"};
const Words kToneMaps{"auto", "off"};
const Words kAudioCodecs{"aac", "copy", "none"};
const Words kDeliveries{"download", "upload"};
const Words kRateModes{"bitrate", "quality"};

// Told apart by "mode"; keys other than the mode and its value key are passed over.
Status read_rate(Reader& reader, std::optional<std::pair<std::string, std::uint32_t>>& out) {
  auto null = reader.take_null();
  if (!null) return propagate(null);
  if (*null) return {};
  auto next = reader.peek();
  if (!next) return propagate(next);
  if (*next != sj::Next::Object && *next != sj::Next::Array) {
    return tl::unexpected(reader.invalid_type("internally tagged enum Rate"));
  }
  // The whole value is buffered first because the mode decides which key holds the number, and in
  // an object the mode may come after it.
  auto value = reader.read_any();
  if (!value) return propagate(value);
  const bool positional = value->is_array();
  const Json* mode = nullptr;
  if (positional) {
    if (!value->empty()) mode = &(*value)[0];
  } else if (auto found = value->find("mode"); found != value->end()) {
    mode = &*found;
  }
  if (mode == nullptr) return error(sj::message_missing_field("mode"));
  if (!mode->is_string()) return error(invalid_type_of(*mode, "variant identifier"));
  const std::string word = mode->get<std::string>();
  if (std::find(kRateModes.begin(), kRateModes.end(), word) == kRateModes.end()) {
    return error(sj::message_unknown_variant(word, kRateModes));
  }
  const std::string_view body_key = word == "bitrate" ? "kbps" : "value";
  const std::string variant = word == "bitrate" ? "Rate::Bitrate" : "Rate::Quality";
  const Json* body = nullptr;
  if (positional) {
    // Cannot wrap below zero: an empty array left mode null and has already returned. ["quality"]
    // gives 0 and fails as too short, ["quality", 80, 1] gives 2 and fails as too long.
    const std::size_t elements = value->size() - 1;
    if (elements == 0) return error(sj::message_invalid_length(0, "struct variant " + variant + " with 1 element"));
    if (elements > 1) return error(sj::message_invalid_length(elements, "1 element in sequence"));
    body = &(*value)[1];
  } else if (auto found = value->find(body_key); found != value->end()) {
    body = &*found;
  }
  if (body == nullptr) return error(sj::message_missing_field(body_key));
  auto amount = Reader::from_value(*body).read_u32();
  if (!amount) return propagate(amount);
  out = std::pair{word, *amount};
  return {};
}

using RawTrimValue = std::variant<std::monostate, std::pair<double, double>, std::pair<std::uint32_t, std::uint32_t>>;

// No tag: seconds are tried first, then frames, each on a buffered copy that keeps
// every number's kind.
Status read_trim(Reader& reader, RawTrimValue& out) {
  auto null = reader.take_null();
  if (!null) return propagate(null);
  if (*null) return {};
  // Reading into a buffer moves the shared cursor past the trim once, whatever happens next. Each
  // attempt then starts from its own fresh reader, so a half-read first attempt cannot disturb the
  // second.
  auto buffered = reader.read_any();
  if (!buffered) return propagate(buffered);
  {
    static const sj::Shape seconds = shape_of("struct RawSecondsTrim", {{"start"}, {"end"}});
    Reader attempt = Reader::from_value(*buffered);
    double bounds[2] = {0, 0};
    auto read = read_record(attempt, seconds, [&](std::size_t field) -> Status {
      auto number = attempt.read_f64();
      if (!number) return propagate(number);
      // Stored by field index, so an object with "end" before "start" still lands in the right
      // order.
      bounds[field] = *number;
      return {};
    });
    // An attempt counts only if the record was read and nothing is left over. Its error is
    // dropped, since the frames form may still match. A positional pair that reads under both
    // forms is taken as seconds, because that attempt comes first.
    if (read && attempt.finish()) {
      out = std::pair{bounds[0], bounds[1]};
      return {};
    }
  }
  {
    static const sj::Shape frames =
        shape_of("struct RawFramesTrim", {{"startFrame", "start_frame"}, {"endFrame", "end_frame"}});
    // Frame bounds must read as unsigned 32-bit integers, so a negative or fractional frame fails
    // here and ends in the general error below.
    Reader attempt = Reader::from_value(*buffered);
    std::uint32_t bounds[2] = {0, 0};
    auto read = read_record(attempt, frames, [&](std::size_t field) -> Status {
      auto number = attempt.read_u32();
      if (!number) return propagate(number);
      bounds[field] = *number;
      return {};
    });
    if (read && attempt.finish()) {
      out = std::pair{bounds[0], bounds[1]};
      return {};
    }
  }
  return error("data did not match any variant of untagged enum RawTrim");
}

Status read_audio(Reader& reader, RawExportRequest& raw) {
  auto null = reader.take_null();
  if (!null) return propagate(null);
  if (*null) return {};
  static const sj::Shape shape = shape_of("struct AudioSettings", {{"codec"}, {"kbps", "", false}});
  std::optional<std::string> codec;
  auto read = read_record(reader, shape, [&](std::size_t field) -> Status {
    if (field == 0) return read_word(reader, kAudioCodecs, codec, false);
    return store_optional(raw.audio_kbps, reader, &Reader::read_u32);
  });
  if (!read) return read;
  // Set only for a record that was really sent. Admission depends on the difference: without it
  // the audio codec is chosen from the container, with it the page's word is used.
  raw.has_audio = true;
  raw.audio_codec = *codec;
  return {};
}

Status read_scale(Reader& reader, RawExportRequest& raw) {
  auto null = reader.take_null();
  if (!null) return propagate(null);
  if (*null) return {};
  static const sj::Shape shape = shape_of("struct Scale", {{"width", "", false}, {"height", "", false}});
  auto read = read_record(reader, shape, [&](std::size_t field) -> Status {
    return store_optional(field == 0 ? raw.width : raw.height, reader, &Reader::read_u32);
  });
  if (!read) return read;
  // True even for an empty record {}. That is enough to refuse a "copy" request, while for other
  // codecs a scale without width or height changes nothing.
  raw.has_scale = true;
  return {};
}

Status read_video(Reader& reader, RawExportRequest& raw) {
  // The second name is another accepted spelling of the same field, and false marks the field as
  // optional. The case numbers in the switch below follow this order, so a field added in the
  // middle shifts both them and the positional form.
  static const sj::Shape shape = shape_of("struct VideoSettings", {{"codec"},
                                                                   {"bit_depth", "bitDepth", false},
                                                                   {"profile", "", false},
                                                                   {"rate", "", false},
                                                                   {"prefer", "", false},
                                                                   {"scale", "", false},
                                                                   {"fps", "", false},
                                                                   {"tone_map", "toneMap", false},
                                                                   {"faststart", "", false}});
  std::optional<std::string> codec;
  auto read = read_record(reader, shape, [&](std::size_t field) -> Status {
    switch (field) {
      case 0:
        return read_word(reader, kCodecs, codec, false);
      case 1:
        return store_optional(raw.bit_depth, reader, &Reader::read_u32);
      case 2:
        return read_word(reader, kProfiles, raw.profile, true);
      case 3:
        return read_rate(reader, raw.rate);
      case 4:
        return read_word(reader, kPreferences, raw.prefer, true);
      case 5:
        return read_scale(reader, raw);
      case 6:
        return store_optional(raw.fps, reader, &Reader::read_u32);
      case 7:
        return read_word(reader, kToneMaps, raw.tone_map, true);
      default: {
        auto null = reader.take_null();
        if (!null) return propagate(null);
        if (*null) return {};
        return sj::assign(raw.faststart, reader.read_bool());
      }
    }
  });
  if (!read) return read;
  // The codec is required and read without null_ok, so a successful record read guarantees it has
  // a value.
  raw.codec = *codec;
  return {};
}

Status read_output(Reader& reader, RawExportRequest& raw) {
  static const sj::Shape shape = shape_of("struct OutputSettings", {{"container"}, {"video"}, {"audio", "", false}});
  std::optional<std::string> container;
  auto read = read_record(reader, shape, [&](std::size_t field) -> Status {
    if (field == 0) return read_word(reader, kContainers, container, false);
    if (field == 1) return read_video(reader, raw);
    return read_audio(reader, raw);
  });
  if (!read) return read;
  raw.container = *container;
  return {};
}

// Clamping before rounding keeps the result from ever being 0: 1 becomes 2, 1081 becomes 1080 and
// 9999 becomes 7680.
std::uint32_t even_side(std::uint32_t side) {
  side = std::clamp<std::uint32_t>(side, 2, 7680);
  return side - side % 2;
}

}  // namespace

Result<RawExportRequest> read_raw_export_request(const nlohmann::ordered_json& payload) {
  static const sj::Shape shape =
      shape_of("struct RawExportRequest",
               {{"id"}, {"url"}, {"label", "", false}, {"trim", "", false}, {"delivery", "", false}, {"output"}});
  RawExportRequest raw;
  Reader reader = Reader::from_value(payload);
  // The callback writes straight into raw, so raw can be half filled after a failure. finish_read
  // receives the status together with raw and decides what the caller gets.
  auto read = read_record(reader, shape, [&](std::size_t field) -> Status {
    switch (field) {
      case 0:
        return sj::store(raw.id, reader.read_string());
      case 1:
        return sj::store(raw.url, reader.read_string());
      case 2:
        return sj::read_optional_string(reader, raw.label);
      case 3:
        return read_trim(reader, raw.trim);
      case 4:
        return read_word(reader, kDeliveries, raw.delivery, true);
      default:
        return read_output(reader, raw);
    }
  });
  return sj::finish_read(reader, std::move(read), std::move(raw));
}

std::string_view export_rejection_text(ExportRejection code) {
  // Indexed by the enum's numeric value, so the texts must stay in the order of ExportRejection
  // and grow with it.
  static constexpr std::array<std::string_view, 4> kTexts{"bad_payload", "bad_id", "url_rejected",
                                                          "unsupported_combination"};
  return kTexts[static_cast<std::size_t>(code)];
}

std::optional<std::string> web_event_request_id(const nlohmann::ordered_json& payload) {
  // The order matters: the const operator[] needs an object that already has the key. A request in
  // positional form is an array and therefore yields no id here, even if it was read successfully.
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
    // A copied stream has no depth to choose, so 0 is the only value accepted, and it is the
    // default that accept_export_request sets for "copy".
    case VideoCodec::copy:
      return bit_depth == 0;
  }
  return false;
}

namespace {

VideoCodec codec_of(std::string_view word) {
  if (word == "hevc") return VideoCodec::hevc;
  if (word == "prores") return VideoCodec::prores;
  if (word == "vp9") return VideoCodec::vp9;
  if (word == "gif") return VideoCodec::gif;
  if (word == "copy") return VideoCodec::copy;
  // Reached for "h264" only, as long as the word came through kCodecs. A word added to that table
  // without a line here would silently become h264; the three mappings below fall through in the
  // same way.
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

// The first failing check decides the code, so a request with both a bad id and a refused address
// reports bad_id. Nothing is queued or recorded here; the caller acts on the result.
std::variant<ExportRequest, ExportRejection> accept_export_request(const nlohmann::ordered_json& payload,
                                                                   const UrlCheck& url_allowed) {
  auto raw = read_raw_export_request(payload);  // 1
  if (!raw) return R::BadPayload;
  if (!is_valid_request_id(raw->id)) return R::BadId;  // 2
  auto url = Url::parse(raw->url);                     // 3
  // A missing url_allowed refuses every address rather than letting every address through.
  if (!url || !url_allowed || !url_allowed(*url)) return R::UrlRejected;

  ExportRequest out;
  out.id = raw->id;
  out.url = std::move(*url);
  if (auto* seconds = std::get_if<std::pair<double, double>>(&raw->trim)) {  // 4
    auto [start, end] = *seconds;
    if (!std::isfinite(start) || !std::isfinite(end)) return R::BadPayload;
    // Clamped before the duration is taken, so time before zero does not count: -2 to 3 becomes a
    // window of 3 seconds starting at 0.
    if (start < 0) start = 0;
    double duration = end - start;
    // Refuses reversed and empty ranges along with those under 0.05 seconds. Ranges that are too
    // long are shortened instead: 10 to 5000 becomes a start of 10000000 and a duration of
    // 3600000000 microseconds.
    if (!(duration >= 0.05)) return R::BadPayload;
    duration = std::min(duration, 3600.0);
    out.trim = TrimWindow{to_micros(start), to_micros(duration)};
  } else if (auto* frames = std::get_if<std::pair<std::uint32_t, std::uint32_t>>(&raw->trim)) {
    // Equal frame numbers pass; only a reversed pair is refused.
    if (frames->first > frames->second) return R::BadPayload;
    out.trim = TrimFrames{frames->first, frames->second};
  }
  const std::string& codec = raw->codec;
  const std::string& container = raw->container;
  const bool trimmed = !std::holds_alternative<std::monostate>(raw->trim);
  if (codec == "copy" && trimmed) return R::UnsupportedCombination;  // 5
  // Each of these settings would need the video to be encoded again, which a stream copy does not
  // do. The tone map, faststart and audio settings are left out, so they do not block a copy.
  const bool copy_ok = !raw->bit_depth && !raw->profile && !raw->rate && !raw->prefer && !raw->has_scale && !raw->fps;
  if (codec == "copy" && !copy_ok) return R::UnsupportedCombination;  // 7
  const std::string delivery = raw->delivery.value_or("download");
  auto among = [&](std::initializer_list<std::string_view> codecs) {
    return std::find(codecs.begin(), codecs.end(), codec) != codecs.end();
  };
  // Starts as false, so a pair has to be listed to be admitted. Upload is tested first and narrows
  // the container to mp4: prores in mov is fine as a download but refused as an upload.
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
    // A profile must belong to the codec's own family. For vp9 and gif no profile fits, so naming
    // any is a refusal. A copy cannot get here with a profile, because copy_ok has already
    // required none.
    const bool fits = codec == "prores" ? profile.starts_with("prores-")
                      : codec == "hevc" ? (profile == "main" || profile == "main10")
                      : codec == "h264" ? (profile == "baseline" || profile == "main" || profile == "high")
                                        : false;
    if (!fits) return R::UnsupportedCombination;
  }
  // The cap at 64 keeps the cast to int in range. It cannot let a bad depth through, since no
  // codec accepts 64.
  const int depth = raw->bit_depth ? static_cast<int>(std::min<std::uint32_t>(*raw->bit_depth, 64)) : default_depth;
  if (!codec_allows_bit_depth(codec_of(codec), static_cast<std::uint32_t>(depth))) {
    return R::UnsupportedCombination;  // 9
  }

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
    // A rate from the page wins over every default, including the higher bitrate that the
    // "quality" preference selects.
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
  // One side may be given alone; the other then stays unset in the scale.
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
    // These defaults pass the check that follows: webm and gif get "none", so only an explicit
    // audio record can be refused there.
    audio_codec = (container == "mp4" || container == "mov") ? "aac" : "none";
  }
  if ((container == "webm" && audio_codec == "aac") || (container == "gif" && audio_codec != "none")) {
    return R::UnsupportedCombination;
  }
  out.output.audio.codec = audio_of(audio_codec);
  // For webm and gif this is false even when the page asked for true; mp4 and mov default to true.
  video.faststart = (container == "mp4" || container == "mov") ? raw->faststart.value_or(true) : false;  // 14
  video.tone_map_off = raw->tone_map == "off";
  out.label = clean_file_name_text(raw->label.value_or(""));  // 15
  return out;
}

void handle_media_export_request(ExportEngine& engine, std::string_view name, const nlohmann::ordered_json& payload,
                                 const UrlCheck& url_allowed) {
  // A cancel without a usable id is dropped silently. Every other event name is treated as an
  // export request.
  if (name == "media-export-cancel") {
    if (auto id = web_event_request_id(payload)) cancel_export_job(engine, *id);
    return;
  }
  auto checked = accept_export_request(payload, url_allowed);
  if (auto* code = std::get_if<ExportRejection>(&checked)) {
    log::warn("tessaran_desktop_lib::ffmpeg", "media export request rejected: {}", export_rejection_text(*code));
    // The id is taken from the payload again because a refusal carries no request. A request that
    // is malformed elsewhere can therefore still show up as failed under its id, while one with a
    // bad id is only logged.
    auto id = web_event_request_id(payload);
    if (!id) return;
    record_failed_export_job(engine, *id, export_rejection_text(*code), false, std::nullopt);
    // Sends the new failed entry to the pages, since no job will run that could report it.
    push_export_state(engine);
    return;
  }
  enqueue_export_job(engine, std::move(std::get<ExportRequest>(checked)));
}

}  // namespace tessaran::video
