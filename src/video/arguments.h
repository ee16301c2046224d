#pragma once

// The export run's ffmpeg command line, built purely from the completed output
// settings, the probe's facts and the tool's capabilities: the encoder choice, the
// filter chain, the per-codec encoder options and the rate control.
//
//   auto built = build_ffmpeg_arguments(settings, facts, capabilities, input, output, trim);
//   if (!built) ...;  // NoVideoStream or NoEncoder
//   run_tool_process({.arguments = built->arguments, ...});

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "video/component.h"
#include "video/media_probe.h"

namespace tessaran::video {

enum class VideoCodec { h264, hevc, prores, vp9, gif, copy };
enum class ExportContainer { mp4, mov, webm, gif };
// "mp4", "mov", "webm", "gif": the ffmpeg format and the file extension.
std::string_view container_name(ExportContainer container);
enum class VideoProfile {
  baseline,
  main,
  high,
  main10,
  prores_proxy,
  prores_lt,
  prores_422,
  prores_422_hq,
  prores_4444
};
enum class AudioCodec { aac, copy, none };

struct Rate {
  enum class Mode { Bitrate, Quality };
  Mode mode = Mode::Quality;
  std::uint32_t value = 0;  // kbps for Bitrate, 0..100 (and above) for Quality
};

struct Scale {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};

// The output settings as admission completed them (defaults filled in).
struct VideoSettings {
  VideoCodec codec = VideoCodec::h264;
  std::uint32_t bit_depth = 8;
  std::optional<VideoProfile> profile;
  Rate rate;
  bool prefer_quality = false;
  std::optional<Scale> scale;
  std::optional<std::uint32_t> fps;
  bool tone_map_off = false;
  bool faststart = false;
};
struct AudioSettings {
  AudioCodec codec = AudioCodec::aac;
  std::optional<std::uint32_t> kbps;
};
struct OutputSettings {
  ExportContainer container = ExportContainer::mp4;
  VideoSettings video;
  AudioSettings audio;
};

// Start and length of a trim, in microseconds.
struct TrimWindow {
  std::uint64_t start_us = 0;
  std::uint64_t duration_us = 0;
  bool operator==(const TrimWindow&) const = default;
};

enum class PlatformFamily { macos, windows, other };
// This build's family: Linux builds use `other`.
inline constexpr PlatformFamily kBuildFamily = PlatformFamily::other;

// The encoder names that may serve a codec, in trial order.
std::vector<std::string_view> encoder_candidates(VideoCodec codec, std::uint32_t bit_depth, bool prefer_quality,
                                                 PlatformFamily family);

// Demuxers and protocols ffmpeg and ffprobe may use on downloaded media, so a
// playlist cannot make the tool read local files or the network.
inline constexpr std::string_view kFormatWhitelist = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,gif";
inline constexpr std::string_view kProtocolWhitelist = "file";

struct ToolArguments {
  std::vector<std::string> arguments;
  std::string encoder;
  bool hardware = false;
  bool tone_mapped = false;
  bool operator==(const ToolArguments&) const = default;
};

enum class ToolArgumentsError { NoVideoStream, NoEncoder };

inline constexpr std::string_view kToneMapChain =
    "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,zscale="
    "t=bt709:m=bt709:r=tv";

Expected<ToolArguments, ToolArgumentsError> build_ffmpeg_arguments(
    const OutputSettings& settings, const ProbeFacts& facts, const ToolCapabilities& capabilities,
    const std::string& input_path, const std::string& output_path, const std::optional<TrimWindow>& trim);

// "-ss" {start} (with a trim), the input whitelists, "-i" {input}, "-t" {length}.
void tool_input_arguments(std::vector<std::string>& arguments, const std::optional<TrimWindow>& trim,
                          const std::string& input_path);
std::vector<std::string> audio_arguments(const OutputSettings& settings);
std::optional<std::string> scale_filter(const OutputSettings& settings);
bool is_hardware_encoder(std::string_view encoder);

std::vector<std::string> video_encoder_options(VideoCodec codec, std::string_view encoder,
                                               std::optional<VideoProfile> profile, std::uint32_t bit_depth,
                                               ExportContainer container, bool prefer_quality);
std::vector<std::string> rate_control_arguments(VideoCodec codec, std::string_view encoder, const Rate& rate);

}  // namespace tessaran::video
