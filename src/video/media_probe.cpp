/*
 * Runs the probe tool on a media file and turns what it prints into typed facts, packet lists and
 * trim windows. `probe_media` covers the first path, from the run to `read_probe_facts`. The
 * packet path is left in separate steps: a listing is parsed into sorted packets, early ones can
 * be dropped, and `frame_range_window` turns frame numbers into a time range. Times become whole
 * microseconds as they are read. Malformed JSON fails the whole read, while a time or rate that is
 * not a number is merely left out.
 */
#include "video/media_probe.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "base/strict_json.h"
#include "base/utf8.h"
#include "video/arguments.h"
#include "video/component.h"
#include "video/tool.h"

namespace tessaran::video {
namespace {

using strict_json::Reader;
using strict_json::Status;

// Values as the tool prints them; an absent key and a null both leave a field empty. Durations and
// rates stay text until the whole document has been read.
struct RawStream {
  std::optional<std::string> codec_type, codec_name, pix_fmt, color_transfer, color_space, r_frame_rate, duration;
  std::optional<std::uint32_t> width, height;
};
struct RawFormat {
  std::optional<std::string> start_time, duration;
};

std::string path_text(const std::filesystem::path& path) { return utf8::to_valid_lossy(path.string()); }

// Both probes go through here, so they get the same limits on formats and protocols. The input
// comes last, after the options.
std::vector<std::string> with_whitelists(std::vector<std::string> head, const std::filesystem::path& input) {
  head.insert(head.end(), {"-format_whitelist", std::string(kFormatWhitelist), "-protocol_whitelist",
                           std::string(kProtocolWhitelist)});
  head.push_back(path_text(input));
  return head;
}

Status fail_status(Reader& reader, std::string message) {
  return tl::unexpected(reader.error_here(strict_json::ErrorKind::Custom, std::move(message)));
}

Status read_optional_string(Reader& reader, std::optional<std::string>& slot) {
  auto null = reader.take_null();
  if (!null) return propagate(null);
  if (*null) {
    slot.reset();
    return {};
  }
  return strict_json::assign(slot, reader.read_string());
}

Status read_optional_u32(Reader& reader, std::optional<std::uint32_t>& slot) {
  auto null = reader.take_null();
  if (!null) return propagate(null);
  if (*null) {
    slot.reset();
    return {};
  }
  return strict_json::assign(slot, reader.read_u32());
}

// An object whose known keys are read by `read_known` (false: unknown, skipped).
// `all_keys_unique` also refuses a repeated unknown key.
Status read_object(Reader& reader, bool all_keys_unique,
                   const std::function<Expected<bool, strict_json::ReadError>(const std::string&)>& read_known) {
  if (auto begun = reader.begin_object("an object"); !begun) return begun;
  std::set<std::string> seen;
  while (true) {
    auto key = reader.next_key();
    if (!key) return propagate(key);
    if (!*key) break;
    // `read_known` must consume the value when it answers true and leave it unread when it answers
    // false, because an unknown value is skipped below.
    auto known = read_known(**key);
    if (!known) return propagate(known);
    // A known key is checked after its value has been read. A second "width" in one stream
    // therefore fails the whole parse, while a repeated unknown key there is skipped.
    if ((*known || all_keys_unique) && !seen.insert(**key).second) {
      return fail_status(reader, strict_json::message_duplicate_field(**key));
    }
    if (!*known) {
      if (auto skipped = reader.skip_value(); !skipped) return skipped;
    }
  }
  return reader.end_object();
}

Status read_stream(Reader& reader, RawStream& stream) {
  return read_object(reader, false, [&](const std::string& key) -> Expected<bool, strict_json::ReadError> {
    Status read;
    if (key == "codec_type")
      read = read_optional_string(reader, stream.codec_type);
    else if (key == "codec_name")
      read = read_optional_string(reader, stream.codec_name);
    else if (key == "pix_fmt")
      read = read_optional_string(reader, stream.pix_fmt);
    else if (key == "color_transfer")
      read = read_optional_string(reader, stream.color_transfer);
    else if (key == "color_space")
      read = read_optional_string(reader, stream.color_space);
    else if (key == "r_frame_rate")
      read = read_optional_string(reader, stream.r_frame_rate);
    else if (key == "duration")
      read = read_optional_string(reader, stream.duration);
    else if (key == "width")
      read = read_optional_u32(reader, stream.width);
    else if (key == "height")
      read = read_optional_u32(reader, stream.height);
    else
      return false;
    if (!read) return propagate(read);
    return true;
  });
}

// Trimmed decimal text as a double; a leading "+" is allowed.
std::optional<double> read_double(std::string_view text) {
  text = utf8::trim_white_space(text);
  // `from_chars` refuses a leading plus, so one is removed here and a second is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || (text.front() == '-' && text.size() > 1 && text[1] == '+')) {
    return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used, so "1.5s" gives nothing. "inf" and "nan" do parse, which is why
  // callers test for a finite value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Used for the two terms of a frame rate. Infinity and NaN are not refused here; they fail the
// range test on the rate.
std::optional<float> read_float(std::string_view text) {
  text = utf8::trim_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  float value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "2.5" becomes 2500000. Missing, unreadable, zero and negative values give nothing, which lets
// the caller try another source.
std::optional<std::uint64_t> positive_duration_us(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = read_double(*text);
  if (!value || !std::isfinite(*value) || *value <= 0) return std::nullopt;
  double micros = std::round(*value * 1000000.0);
  // As a double this constant is 2^64, the first value that does not fit. Converting it or
  // anything larger would be undefined, so it is clamped.
  if (micros >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(micros);
}

// The depth is read from the end of the pixel format name: "yuv420p10le" ends in "10le" and gives
// 10, while "yuv420p" has no such ending and gives 8.
std::uint32_t bit_depth_of(std::string_view pix_fmt) {
  for (std::uint32_t n : {16u, 14u, 12u, 10u, 9u}) {
    for (std::string_view endian : {"le", "be"}) {
      const std::string suffix = std::to_string(n) + std::string(endian);
      if (pix_fmt.size() >= suffix.size() && pix_fmt.substr(pix_fmt.size() - suffix.size()) == suffix) return n;
    }
  }
  return 8;
}

// A recognised transfer name decides alone, so "bt2020-10" is SDR even with a BT.2020 colour
// space. An absent or unrecognised name falls through to the colour space: "bt2020nc" is taken as
// PQ at 10 bits and stays unknown at 8.
TransferKind transfer_of(const RawStream& video, std::optional<std::uint32_t> bit_depth) {
  static const std::set<std::string, std::less<>> kSdr = {
      "bt709",  "bt470m", "bt470bg", "gamma22",      "gamma28",      "smpte170m", "smpte240m",
      "linear", "log100", "log316",  "iec61966-2-1", "iec61966-2-4", "bt2020-10", "bt2020-12"};
  if (video.color_transfer) {
    if (*video.color_transfer == "smpte2084") return TransferKind::pq;
    if (*video.color_transfer == "arib-std-b67") return TransferKind::hlg;
    if (kSdr.count(*video.color_transfer) > 0) return TransferKind::sdr;
  }
  if (video.color_space && video.color_space->size() >= 6 && video.color_space->rfind("bt2020", 0) == 0 && bit_depth &&
      *bit_depth >= 10) {
    return TransferKind::pq;
  }
  return TransferKind::unknown;
}

}  // namespace

std::vector<std::string> probe_arguments(const std::filesystem::path& input) {
  return with_whitelists(
      {"-hide_banner", "-loglevel", "error", "-print_format", "json", "-show_format", "-show_streams"}, input);
}

// Selects the first video stream, the one `read_probe_facts` describes, so packets and facts
// belong together. Each line holds time, duration and flags, the order in which
// `parse_packet_line` splits it.
std::vector<std::string> packet_probe_arguments(const std::filesystem::path& input) {
  return with_whitelists({"-hide_banner", "-loglevel", "error", "-select_streams", "v:0", "-show_entries",
                          "packet=pts_time,duration_time,flags", "-of", "csv=p=0"},
                         input);
}

// A nonzero exit is no error here: the status is returned with the output for the caller to judge.
// Error output is discarded, so it never mixes with the text to be parsed.
Result<ProbeRun> run_probe_tool(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                const std::function<bool()>& keep_going) {
  auto command = tool_command(program);
  command.args = arguments;
  command.stderr_to = process::Stream::Null;
  auto run = process::run_to_completion(
      command,
      {.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kToolRunTimeLimit),
       .output_cap = kToolOutputCap},
      keep_going);
  if (!run) return propagate(run);
  if (run->end == process::DrainEnd::TimeLimit) return fail("the probe did not finish in time");
  if (run->end == process::DrainEnd::Stopped) return fail("the probe was stopped");
  if (run->end != process::DrainEnd::Closed) return fail("the probe printed more than the limit");
  return ProbeRun{run->status, std::move(run->stdout_bytes)};
}

Expected<ProbeFacts, std::string> probe_media(const std::filesystem::path& input,
                                              const InstalledToolComponent& component,
                                              const std::function<bool()>& keep_going) {
  // A failed start, a time-out, a stop and a nonzero exit all give the same message, so a caller
  // that stopped the probe must know that from its own state.
  auto run = run_probe_tool(component.ffprobe, probe_arguments(input), keep_going);
  if (!run || !run->status.success()) return tl::unexpected(std::string(kDecodeFailed));
  auto facts = read_probe_facts(utf8::to_valid_lossy(run->stdout_bytes));
  if (!facts) return tl::unexpected(std::string(kDecodeFailed));
  return *facts;
}

Result<ProbeFacts> read_probe_facts(std::string_view json) {
  auto reader = Reader::from_text(json);
  std::vector<RawStream> streams;
  std::optional<RawFormat> format;
  // The outer object refuses any repeated key; the stream and format objects refuse only repeats
  // of the keys read here.
  auto read = read_object(reader, true, [&](const std::string& key) -> Expected<bool, strict_json::ReadError> {
    if (key == "streams") {
      if (auto begun = reader.begin_array("a sequence"); !begun) return propagate(begun);
      while (true) {
        auto more = reader.has_next_element();
        if (!more) return propagate(more);
        if (!*more) break;
        RawStream stream;
        if (auto ok = read_stream(reader, stream); !ok) return propagate(ok);
        streams.push_back(std::move(stream));
      }
      if (auto ended = reader.end_array(); !ended) return propagate(ended);
      return true;
    }
    if (key == "format") {
      auto null = reader.take_null();
      if (!null) return propagate(null);
      if (*null) {
        format.reset();
        return true;
      }
      RawFormat raw;
      auto ok = read_object(reader, false, [&](const std::string& inner) -> Expected<bool, strict_json::ReadError> {
        Status field;
        if (inner == "start_time")
          field = read_optional_string(reader, raw.start_time);
        else if (inner == "duration")
          field = read_optional_string(reader, raw.duration);
        else
          return false;
        if (!field) return propagate(field);
        return true;
      });
      if (!ok) return propagate(ok);
      format = raw;
      return true;
    }
    return false;
  });
  if (read) read = reader.finish();
  if (!read) return fail(read.error().to_string());

  ProbeFacts facts;
  // Points into `streams`, which must not change from here on. The first video stream is the one
  // described, while an audio stream at any position sets `has_audio`.
  const RawStream* video = nullptr;
  for (const auto& stream : streams) {
    if (stream.codec_type == "video" && video == nullptr) video = &stream;
    if (stream.codec_type == "audio") facts.has_audio = true;
  }
  facts.has_video_stream = video != nullptr;
  // The container's duration comes first; "N/A" or zero there falls back to the video stream's
  // own.
  if (format) facts.duration_us = positive_duration_us(format->duration);
  if (!facts.duration_us && video != nullptr) facts.duration_us = positive_duration_us(video->duration);
  if (format && format->start_time) {
    if (auto value = read_double(*format->start_time)) {
      double micros = std::round(*value * 1000000.0);
      // The bounds are -2^63, which fits a signed 64-bit integer, and 2^63, which does not, hence
      // the strict comparison. Negative starts are kept: "-0.021" gives -21000.
      if (std::isfinite(micros) && micros >= -9223372036854775808.0 && micros < 9223372036854775808.0) {
        facts.start_time_us = static_cast<std::int64_t>(micros);
      }
    }
  }
  // Without video, the duration, start time and audio flag found so far are still returned.
  if (video == nullptr) return facts;
  facts.pix_fmt = video->pix_fmt;
  facts.video_codec_name = video->codec_name;
  facts.width = video->width;
  facts.height = video->height;
  if (video->pix_fmt) facts.bit_depth = bit_depth_of(*video->pix_fmt);
  // The rate is a fraction: "30000/1001" gives about 29.97 and "0/0" gives nothing. Results
  // outside 1 to 1000 are left out, such as 90000 from "90000/1".
  if (video->r_frame_rate) {
    auto slash = video->r_frame_rate->find('/');
    if (slash != std::string::npos) {
      auto numerator = read_float(std::string_view(*video->r_frame_rate).substr(0, slash));
      auto denominator = read_float(std::string_view(*video->r_frame_rate).substr(slash + 1));
      if (numerator && denominator && *numerator > 0 && *denominator > 0) {
        float rate = *numerator / *denominator;
        if (rate >= 1.0f && rate <= 1000.0f) facts.frame_rate = rate;
      }
    }
  }
  facts.transfer = transfer_of(*video, facts.bit_depth);
  return facts;
}

// Zero and negative times are valid here, unlike in `positive_duration_us`: "-0.04" gives -40000.
std::optional<std::int64_t> parse_seconds_us(std::string_view text) {
  if (text.empty() || utf8::equals_ignore_ascii_case(text, "n/a")) return std::nullopt;
  auto value = read_double(text);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  double micros = std::round(*value * 1000000.0);
  if (std::fabs(micros) > 9223372036854775808.0) return std::nullopt;
  // After the check above, the only value that reaches this bound is 2^63, which does not fit and
  // is clamped; -2^63 fits and is converted.
  if (micros >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(micros);
}

// "0.04,0.04,K__" gives time 40000, duration 40000 and a keyframe. Missing columns read as empty
// and extra ones are ignored. Without a time there is no packet, but a missing duration only
// leaves `has_duration` unset.
std::optional<ProbePacket> parse_packet_line(std::string_view line) {
  line = utf8::trim_white_space(line);
  if (line.empty()) return std::nullopt;
  std::string_view fields[3];
  for (int i = 0; i < 3; ++i) {
    auto comma = line.find(',');
    fields[i] = utf8::trim_white_space(line.substr(0, comma));
    line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
  }
  // D marks a packet to be discarded; counting it would shift the numbers of the frames after it.
  if (fields[2].find('D') != std::string_view::npos) return std::nullopt;
  auto pts = parse_seconds_us(fields[0]);
  if (!pts) return std::nullopt;
  ProbePacket packet;
  packet.pts_us = *pts;
  if (auto duration = parse_seconds_us(fields[1]); duration && *duration > 0) {
    packet.has_duration = true;
    packet.duration_us = *duration;
  }
  packet.keyframe = !fields[2].empty() && fields[2].front() == 'K';
  return packet;
}

std::vector<ProbePacket> parse_packet_listing(std::string_view output) {
  const std::string text = utf8::to_valid_lossy(output);
  std::vector<ProbePacket> packets;
  std::size_t start = 0;
  // Text ending in a newline leaves an empty last line, which yields no packet; a last line
  // without a newline is still read.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    auto line = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (auto packet = parse_packet_line(line)) packets.push_back(*packet);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The tool lists packets in file order, which can differ from display order when frames are
  // reordered. Sorting by time makes an index the frame number `frame_range_window` expects; equal
  // times keep their listed order.
  std::stable_sort(packets.begin(), packets.end(),
                   [](const ProbePacket& a, const ProbePacket& b) { return a.pts_us < b.pts_us; });
  return packets;
}

// A packet exactly at the threshold stays. In a sorted list the indexes shift down by the number
// dropped, so later frame numbers count from the first packet kept.
std::vector<ProbePacket> drop_packets_before(std::vector<ProbePacket> packets, std::int64_t threshold_us) {
  std::erase_if(packets, [threshold_us](const ProbePacket& packet) { return packet.pts_us < threshold_us; });
  return packets;
}

// `packets` must be sorted by time; both frame numbers count from 0 and are inclusive. With times
// 0, 40000 and 80000, frame 1 alone runs until frame 2 begins, giving start 40000 and length
// 40000.
Expected<FrameWindow, std::string> frame_range_window(const std::vector<ProbePacket>& packets, std::uint32_t first,
                                                      std::uint32_t last, std::optional<std::int64_t> start_time_us) {
  auto out_of_range = [] { return tl::unexpected(std::string(kTrimOutOfRange)); };
  const std::size_t count = packets.size();
  if (first > last || last >= count) return out_of_range();
  const std::int64_t t_start = packets[first].pts_us;
  std::int64_t t_end = 0;
  if (static_cast<std::size_t>(last) + 1 < count) {
    t_end = packets[last + 1].pts_us;
  } else {
    // No packet follows the last one, so its end is its time plus its duration: 80000 and 40000
    // give 120000. Without a duration the end is unknown and the range is refused.
    const auto& final_packet = packets[last];
    if (!final_packet.has_duration || __builtin_add_overflow(final_packet.pts_us, final_packet.duration_us, &t_end)) {
      return out_of_range();
    }
  }
  if (t_end <= t_start) return out_of_range();
  const std::int64_t origin = start_time_us.value_or(0);
  std::int64_t start = 0;
  std::int64_t length = 0;
  // The start is counted from the file's own start time: a packet at 1440000 in a file starting at
  // 1400000 begins at 40000. A range that begins before the file's start is refused.
  if (__builtin_sub_overflow(t_start, origin, &start) || start < 0) return out_of_range();
  // The longest window is 3600000000 microseconds, exactly one hour, and that value still passes.
  if (__builtin_sub_overflow(t_end, t_start, &length) || length < 1 || length > 3'600'000'000) return out_of_range();
  return FrameWindow{start, length};
}

}  // namespace tessaran::video
