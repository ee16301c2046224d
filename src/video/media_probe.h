#pragma once

// What ffprobe tells about a source: the stream probe (JSON, read strictly) gives
// ProbeFacts; the packet probe (CSV) gives the frame index, from which a trim in
// frames becomes a time window. Both runs accept only the container formats the
// product serves and local files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/process.h"
#include "base/result.h"

namespace tessaran::video {

struct InstalledToolComponent;

enum class TransferKind { sdr, pq, hlg, unknown };

struct ProbeFacts {
  std::optional<std::int64_t> start_time_us;
  std::optional<std::uint64_t> duration_us;
  std::optional<std::string> pix_fmt;
  std::optional<std::string> video_codec_name;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> bit_depth;
  std::optional<float> frame_rate;
  bool has_audio = false;
  bool has_video_stream = false;
  TransferKind transfer = TransferKind::unknown;
  bool operator==(const ProbeFacts&) const = default;
};

struct ProbePacket {
  bool has_duration = false;
  std::int64_t duration_us = 0;
  std::int64_t pts_us = 0;
  bool keyframe = false;
  bool operator==(const ProbePacket&) const = default;
};

inline constexpr std::string_view kDecodeFailed = "decode_failed";
inline constexpr std::string_view kTrimOutOfRange = "trim_out_of_range";

std::vector<std::string> probe_arguments(const std::filesystem::path& input);
std::vector<std::string> packet_probe_arguments(const std::filesystem::path& input);

struct ProbeRun {
  process::ExitStatus status;
  std::string stdout_bytes;
};
// One ffprobe run (standard error to the null device), with the tool time limit and
// output cap; a run cut off by either fails, as does one ended because `keep_going` (asked
// while it runs) said no.
Result<ProbeRun> run_probe_tool(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                const std::function<bool()>& keep_going = {});

// The stream probe of a local file; "decode_failed" on any failure. Blocking.
Expected<ProbeFacts, std::string> probe_media(const std::filesystem::path& input,
                                              const InstalledToolComponent& component,
                                              const std::function<bool()>& keep_going = {});

// Reads the stream probe's JSON (a repeated key, a wrong type or trailing text fail).
Result<ProbeFacts> read_probe_facts(std::string_view json);

std::optional<std::int64_t> parse_seconds_us(std::string_view text);
std::optional<ProbePacket> parse_packet_line(std::string_view line);
std::vector<ProbePacket> parse_packet_listing(std::string_view output);
std::vector<ProbePacket> drop_packets_before(std::vector<ProbePacket> packets, std::int64_t threshold_us);

struct FrameWindow {
  std::int64_t start_us = 0;
  std::int64_t length_us = 0;
  bool operator==(const FrameWindow&) const = default;
};
// Frames first..last (inclusive) as a window from the origin; "trim_out_of_range".
Expected<FrameWindow, std::string> frame_range_window(const std::vector<ProbePacket>& packets, std::uint32_t first,
                                                      std::uint32_t last, std::optional<std::int64_t> start_time_us);

}  // namespace tessaran::video
