/*
 * Builds the argument list for one ffmpeg run from the export settings, the probed facts of the
 * input and the capabilities of the tool. A stream copy takes a short path of its own. Other
 * exports first pick an encoder from a ranked list, and that name then steers the pixel format,
 * the profile options and the rate control. The order of the arguments matters, because ffmpeg
 * applies options to the next input or output file named after them.
 */
#include "video/arguments.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace tessaran::video {
namespace {

// Matched against the end of an encoder's name. `is_hardware_encoder` rests on this list alone, so
// a new hardware family has to be added here to be reported as hardware and to get its 10-bit HEVC
// format.
constexpr std::array<std::string_view, 6> kHardwareSuffixes = {"_videotoolbox", "_nvenc", "_qsv",
                                                               "_amf",          "_mf",    "_vaapi"};

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Microseconds become seconds with six decimals, so no digit of an ordinary trim time is lost:
// 1500000 gives "1.500000".
std::string seconds_text(std::uint64_t micros) {
  return fmt::format("{:.6f}", static_cast<double>(micros) / 1000000.0);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

std::string_view pixel_format(VideoCodec codec, std::string_view encoder, const VideoSettings& video) {
  // These encoders get 8-bit nv12 whatever the bit depth, which is why `encoder_candidates`
  // removes them for 10-bit HEVC.
  const bool mf = ends_with(encoder, "_mf");
  switch (codec) {
    case VideoCodec::h264:
      return mf ? "nv12" : "yuv420p";
    case VideoCodec::hevc:
      if (mf) return "nv12";
      // The same depth needs a different layout for each kind of encoder: at 10 bits `hevc_nvenc`
      // gets p010le and `libx265` gets yuv420p10le.
      if (video.bit_depth >= 10) return is_hardware_encoder(encoder) ? "p010le" : "yuv420p10le";
      return "yuv420p";
    case VideoCodec::prores:
      // The 4444 profile gets a format with an alpha channel; the other profiles get 4:2:2 without
      // one.
      return video.profile == VideoProfile::prores_4444 ? "yuva444p10le" : "yuv422p10le";
    case VideoCodec::vp9:
      return video.bit_depth >= 10 ? "yuv420p10le" : "yuv420p";
    case VideoCodec::gif:
    case VideoCodec::copy:
      return "";
  }
  return "";
}

void append_common_head(std::vector<std::string>& arguments) {
  // `-nostdin` keeps ffmpeg from waiting for keys, `-y` overwrites an existing output without
  // asking, and `-progress pipe:1` writes machine-readable progress to standard output, so that
  // stream must not carry anything else.
  for (const char* arg : {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-progress", "pipe:1", "-nostats"}) {
    arguments.emplace_back(arg);
  }
}

}  // namespace

std::string_view container_name(ExportContainer container) {
  switch (container) {
    case ExportContainer::mp4:
      return "mp4";
    case ExportContainer::mov:
      return "mov";
    case ExportContainer::webm:
      return "webm";
    case ExportContainer::gif:
      return "gif";
  }
  return "mp4";
}

// The order is the ranking: `build_ffmpeg_arguments` takes the first name that the tool's encoder
// list contains, so moving an entry changes what users get.
std::vector<std::string_view> encoder_candidates(VideoCodec codec, std::uint32_t bit_depth, bool prefer_quality,
                                                 PlatformFamily family) {
  std::vector<std::string_view> names;
  switch (codec) {
    case VideoCodec::h264:
      if (family == PlatformFamily::macos) names = {"h264_videotoolbox"};
      if (family == PlatformFamily::windows) names = {"h264_nvenc", "h264_qsv", "h264_amf", "h264_mf"};
      // Linux has no system encoder that always works, as the other families do: the
      // distribution's software encoder comes last.
      if (family == PlatformFamily::other) names = {"h264_nvenc", "h264_qsv", "h264_vaapi", "libx264"};
      break;
    case VideoCodec::hevc:
      if (family == PlatformFamily::macos) names = {"hevc_videotoolbox"};
      if (family == PlatformFamily::windows) names = {"hevc_nvenc", "hevc_qsv", "hevc_amf", "hevc_mf"};
      if (family == PlatformFamily::other) names = {"hevc_nvenc", "hevc_qsv", "hevc_vaapi", "libx265"};
      // On Windows this leaves the nvenc, qsv and amf entries. The rest can take 10-bit frames,
      // whereas `pixel_format` would give the removed one 8-bit input.
      if (bit_depth >= 10) {
        std::erase_if(names, [](std::string_view name) { return ends_with(name, "_mf"); });
      }
      break;
    case VideoCodec::prores:
      // Only a macOS export that does not ask for quality tries the hardware encoder first;
      // `prores_ks` stays as the fallback.
      if (family == PlatformFamily::macos && !prefer_quality) {
        names = {"prores_videotoolbox", "prores_ks"};
      } else {
        names = {"prores_ks"};
      }
      break;
    case VideoCodec::vp9:
      names = {"libvpx-vp9"};
      break;
    case VideoCodec::gif:
      names = {"gif"};
      break;
    case VideoCodec::copy:
      break;
  }
  return names;
}

bool is_hardware_encoder(std::string_view encoder) {
  return std::any_of(kHardwareSuffixes.begin(), kHardwareSuffixes.end(),
                     [encoder](std::string_view suffix) { return ends_with(encoder, suffix); });
}

void tool_input_arguments(std::vector<std::string>& arguments, const std::optional<TrimWindow>& trim,
                          const std::string& input_path) {
  if (trim) {
    // Placed before `-i`, so ffmpeg seeks in the input instead of decoding and discarding
    // everything up to the start.
    arguments.emplace_back("-ss");
    arguments.push_back(seconds_text(trim->start_us));
  }
  // The whitelists are input options and must come before `-i` to apply to this file.
  arguments.emplace_back("-format_whitelist");
  arguments.emplace_back(kFormatWhitelist);
  arguments.emplace_back("-protocol_whitelist");
  arguments.emplace_back(kProtocolWhitelist);
  arguments.emplace_back("-i");
  arguments.push_back(input_path);
  if (trim) {
    // Follows `-i` and so limits the output's length. It is a duration, not an end time: a start
    // of 2 s and a duration of 0.5 s keep 2.0 to 2.5 s of the source.
    arguments.emplace_back("-t");
    arguments.push_back(seconds_text(trim->duration_us));
  }
}

std::vector<std::string> audio_arguments(const OutputSettings& settings) {
  switch (settings.audio.codec) {
    case AudioCodec::aac:
      return {"-c:a", "aac", "-b:a", fmt::format("{}k", settings.audio.kbps.value_or(192))};
    case AudioCodec::copy:
      return {"-c:a", "copy"};
    case AudioCodec::none:
      return {"-an"};
  }
  return {};
}

std::optional<std::string> scale_filter(const OutputSettings& settings) {
  if (!settings.video.scale) return std::nullopt;
  auto side = [](const std::optional<std::uint32_t>& value) {
    // For -2 ffmpeg works out the side from the aspect ratio and keeps it even, as 4:2:0 formats
    // need. A width of 1280 alone gives `scale=1280:-2:flags=lanczos`.
    return value ? fmt::format("{}", *value) : std::string("-2");
  };
  return fmt::format("scale={}:{}:flags=lanczos", side(settings.video.scale->width),
                     side(settings.video.scale->height));
}

Expected<ToolArguments, ToolArgumentsError> build_ffmpeg_arguments(
    const OutputSettings& settings, const ProbeFacts& facts, const ToolCapabilities& capabilities,
    const std::string& input_path, const std::string& output_path, const std::optional<TrimWindow>& trim) {
  if (!facts.has_video_stream) return tl::unexpected(ToolArgumentsError::NoVideoStream);
  const VideoSettings& video = settings.video;
  ToolArguments built;
  auto& args = built.arguments;
  const bool audio = settings.audio.codec != AudioCodec::none;
  auto append = [&args](const std::vector<std::string>& more) { args.insert(args.end(), more.begin(), more.end()); };

  // Copied packets are never decoded, so this path returns before encoder choice, filters, frame
  // rate and rate control; those settings have no effect on it.
  if (video.codec == VideoCodec::copy) {
    append_common_head(args);
    tool_input_arguments(args, trim, input_path);
    append({"-map", "0:v:0"});
    // The trailing question mark makes the stream optional, so an input without sound does not
    // fail the run.
    if (audio) append({"-map", "0:a:0?"});
    append({"-c:v", "copy"});
    // Apple's players expect this tag on HEVC video.
    if (facts.video_codec_name == "hevc") append({"-tag:v", "hvc1"});
    append(audio_arguments(settings));
    if (video.faststart) append({"-movflags", "+faststart"});
    append({"-f", std::string(container_name(settings.container)), output_path});
    built.encoder = "copy";
    return built;
  }

  std::optional<std::string_view> chosen;
  for (auto name : encoder_candidates(video.codec, video.bit_depth, video.prefer_quality, kBuildFamily)) {
    if (capability_contains(capabilities.encoders, name)) {
      chosen = name;
      break;
    }
  }
  if (!chosen) return tl::unexpected(ToolArgumentsError::NoEncoder);
  built.encoder = std::string(*chosen);
  built.hardware = is_hardware_encoder(built.encoder);

  append_common_head(args);
  tool_input_arguments(args, trim, input_path);
  // Tone mapping needs all of these: not switched off, an output below 10 bits, a PQ or HLG
  // source, and both filters in the tool. If a filter is missing the export goes on without it,
  // and `tone_mapped` tells the caller so.
  built.tone_mapped = !video.tone_map_off && video.bit_depth <= 9 &&
                      (facts.transfer == TransferKind::pq || facts.transfer == TransferKind::hlg) &&
                      capability_contains(capabilities.filters, "zscale") &&
                      capability_contains(capabilities.filters, "tonemap");
  const auto scale = scale_filter(settings);

  if (video.codec != VideoCodec::gif) {
    append({"-map", "0:v:0"});
    if (audio) append({"-map", "0:a:0?"});
    std::vector<std::string> filters;
    if (scale) filters.push_back(*scale);
    if (built.tone_mapped) filters.emplace_back(kToneMapChain);
    // Kept last, so the encoder receives this format whatever the scaling and tone-mapping filters
    // put out.
    filters.push_back(fmt::format("format={}", pixel_format(video.codec, built.encoder, video)));
    append({"-vf", join(filters, ",")});
  } else {
    std::vector<std::string> filters;
    if (video.fps) filters.push_back(fmt::format("fps={}", *video.fps));
    if (scale) filters.push_back(*scale);
    if (built.tone_mapped) filters.emplace_back(kToneMapChain);
    // The chain sits directly before `split`, so it needs a closing comma only when it is not
    // empty. With 15 fps and a width of 480 the graph starts
    // `[0:v]fps=15,scale=480:-2:flags=lanczos,split`.
    const std::string prefix = filters.empty() ? std::string() : join(filters, ",") + ",";
    // The frames are split in two: one copy yields the palette, the other is drawn with it. Both
    // come after the filters, so the palette fits the frames actually written.
    append({"-filter_complex",
            fmt::format("[0:v]{}split[palette_source][gif_source];[palette_source]palettegen=stats_mode="
                        "diff[palette];"
                        "[gif_source][palette]paletteuse=dither=bayer:bayer_scale=5:diff_mode=rectangle",
                        prefix)});
  }
  append({"-c:v", built.encoder});
  append(video_encoder_options(video.codec, built.encoder, video.profile, video.bit_depth, settings.container,
                               video.prefer_quality));
  // ProRes gets its quality from the profile, and GIF has no rate setting here.
  if (video.codec != VideoCodec::prores && video.codec != VideoCodec::gif) {
    append(rate_control_arguments(video.codec, built.encoder, video.rate));
  }
  if (video.fps) append({"-r", fmt::format("{}", *video.fps)});
  append(audio_arguments(settings));
  if (video.faststart) append({"-movflags", "+faststart"});
  append({"-f", std::string(container_name(settings.container)), output_path});
  return built;
}

std::vector<std::string> video_encoder_options(VideoCodec codec, std::string_view encoder,
                                               std::optional<VideoProfile> profile, std::uint32_t bit_depth,
                                               ExportContainer container, bool prefer_quality) {
  std::vector<std::string> options;
  const bool mf = ends_with(encoder, "_mf");
  switch (codec) {
    case VideoCodec::h264:
    case VideoCodec::hevc: {
      if (mf) {
        if (codec == VideoCodec::h264) {
          // This encoder family is given the H.264 profile as a number; no profile, or one not
          // named here, counts as high.
          std::string number = profile == VideoProfile::main ? "77" : profile == VideoProfile::baseline ? "66" : "100";
          options = {"-profile:v", number};
        }
      } else if (profile == VideoProfile::baseline) {
        options = {"-profile:v", encoder == "h264_amf" ? "constrained_baseline" : "baseline"};
      } else if (profile == VideoProfile::main) {
        options = {"-profile:v", "main"};
      } else if (profile == VideoProfile::high) {
        options = {"-profile:v", "high"};
      } else if (profile == VideoProfile::main10) {
        options = {"-profile:v", "main10"};
      } else if (codec == VideoCodec::hevc && bit_depth >= 10) {
        options = {"-profile:v", "main10"};
      }
      if (codec == VideoCodec::hevc && container == ExportContainer::mp4) {
        options.insert(options.end(), {"-tag:v", "hvc1"});
      }
      break;
    }
    case VideoCodec::prores: {
      // The first five words follow the order of the profiles, and the sixth is the default when
      // no profile is set. A profile of another codec gives nothing: `prores_ks` then gets no
      // profile option, and the other encoder falls back to "hq".
      auto pick = [&profile](std::array<std::string_view, 6> words) -> std::optional<std::string_view> {
        if (!profile) return words[5];
        switch (*profile) {
          case VideoProfile::prores_proxy:
            return words[0];
          case VideoProfile::prores_lt:
            return words[1];
          case VideoProfile::prores_422:
            return words[2];
          case VideoProfile::prores_422_hq:
            return words[3];
          case VideoProfile::prores_4444:
            return words[4];
          default:
            return std::nullopt;
        }
      };
      if (encoder == "prores_ks") {
        if (auto digit = pick({"0", "1", "2", "3", "4", "3"})) options = {"-profile:v", std::string(*digit)};
        options.insert(options.end(), {"-vendor", "apl0", "-field_order", "progressive"});
      } else {
        options = {"-profile:v", std::string(pick({"proxy", "lt", "standard", "hq", "4444", "hq"}).value_or("hq"))};
      }
      break;
    }
    case VideoCodec::vp9:
      options = {"-deadline", prefer_quality ? "good" : "realtime", "-cpu-used", prefer_quality ? "2" : "5", "-row-mt",
                 "1"};
      break;
    case VideoCodec::gif:
      options = {"-loop", "0"};
      break;
    case VideoCodec::copy:
      break;
  }
  return options;
}

std::vector<std::string> rate_control_arguments(VideoCodec, std::string_view encoder, const Rate& rate) {
  const std::uint64_t value = rate.value;
  if (rate.mode == Rate::Mode::Bitrate) {
    // Zero means no target, so the encoder's own default applies.
    if (value == 0) return {};
    std::vector<std::string> args = {"-b:v", fmt::format("{}k", value)};
    if (encoder != "libvpx-vp9") {
      const std::uint64_t cap = 4294967295ull;
      // The peak is one and a half times the target and the buffer twice: 8000 gives 12000k and
      // 16000k. The tripled value is capped before it is halved.
      const std::uint64_t maxrate = std::min(value * 3, cap) / 2;
      const std::uint64_t bufsize = std::min(value * 2, cap);
      args.insert(args.end(), {"-maxrate", fmt::format("{}k", maxrate), "-bufsize", fmt::format("{}k", bufsize)});
    }
    return args;
  }
  const std::uint64_t q = std::min<std::uint64_t>(value, 100);
  // Maps quality from 0 to 100 onto scales where lower is better, never below 1. Quality 75 gives
  // a `qp` of 51 - 38 = 13 and a `crf` of 63 - 47 = 16; quality 0 gives 51 and 63. Clamping `q`
  // first keeps the unsigned subtraction from wrapping.
  const std::uint64_t qp = value >= 100 ? 1 : std::max<std::uint64_t>(1, 51 - q * 51 / 100);
  const std::uint64_t crf = value >= 100 ? 1 : std::max<std::uint64_t>(1, 63 - q * 63 / 100);
  auto text = [](std::uint64_t n) { return fmt::format("{}", n); };
  // This scale runs the other way, higher being better, so `q` is passed on directly with a floor
  // of 1.
  if (ends_with(encoder, "_videotoolbox")) return {"-q:v", text(std::max<std::uint64_t>(q, 1)), "-b:v", "0"};
  if (ends_with(encoder, "_nvenc")) return {"-rc", "vbr", "-cq", text(qp), "-b:v", "0"};
  if (ends_with(encoder, "_qsv")) return {"-global_quality", text(qp)};
  if (ends_with(encoder, "_amf")) return {"-rc", "cqp", "-qp_i", text(qp), "-qp_p", text(qp)};
  if (encoder == "libvpx-vp9") return {"-crf", text(crf), "-b:v", "0"};
  // Quality is expressed as a bitrate here: 0 gives 2000k, 75 gives 30500k and 100 gives 40000k.
  if (ends_with(encoder, "_mf")) return {"-b:v", fmt::format("{}k", 2000 + 380 * q)};
  if (encoder == "libx264" || encoder == "libx265") return {"-crf", text(qp)};
  return {};
}

}  // namespace tessaran::video
