// Encoder candidates, the conversion command line, encoder options and rate control
// (pure), plus real runs of the software paths Debian's ffmpeg offers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video/arguments.h"
#include "video/runner.h"
#include "video_fixture.h"

namespace tessaran::video {
namespace {

using Args = std::vector<std::string>;
using Names = std::vector<std::string_view>;

// The full command lines expected below start with these. -progress pipe:1 sends progress as
// key=value lines to standard output, and -nostdin keeps ffmpeg from reading the terminal.
const Args kHead = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-progress", "pipe:1", "-nostats"};
// ffmpeg applies an option to the next file named after it, so both whitelists must stand before
// -i to bind the input.
const Args kInput = {
    "-format_whitelist", "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,gif", "-protocol_whitelist", "file", "-i", "in.mp4"};

Args concat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The codec name counts when the stream is copied: hevc brings the hvc1 tag, h264 does not. Fields
// not set here keep their defaults.
ProbeFacts video_facts(TransferKind transfer = TransferKind::sdr, std::optional<std::string> codec = "h264") {
  ProbeFacts facts;
  facts.has_video_stream = true;
  facts.transfer = transfer;
  facts.video_codec_name = std::move(codec);
  return facts;
}

// The lists are in order of preference: among the encoders the tool has, the builder takes the
// earlier one, as the hevc_vaapi and libx265 case below shows.
TEST(EncoderCandidates, TheLinuxRowsAndTheRules) {
  const auto other = PlatformFamily::other;
  // The distribution's software encoders come last, so a machine without a GPU still exports MP4.
  EXPECT_EQ(encoder_candidates(VideoCodec::h264, 8, false, other),
            (Names{"h264_nvenc", "h264_qsv", "h264_vaapi", "libx264"}));
  EXPECT_EQ(encoder_candidates(VideoCodec::hevc, 10, true, other),
            (Names{"hevc_nvenc", "hevc_qsv", "hevc_vaapi", "libx265"}));
  EXPECT_EQ(encoder_candidates(VideoCodec::hevc, 10, false, PlatformFamily::windows),
            (Names{"hevc_nvenc", "hevc_qsv", "hevc_amf"}));
  EXPECT_EQ(encoder_candidates(VideoCodec::h264, 10, false, PlatformFamily::windows),
            (Names{"h264_nvenc", "h264_qsv", "h264_amf", "h264_mf"}));
  EXPECT_EQ(encoder_candidates(VideoCodec::prores, 10, false, PlatformFamily::macos),
            (Names{"prores_videotoolbox", "prores_ks"}));
  EXPECT_EQ(encoder_candidates(VideoCodec::prores, 10, true, PlatformFamily::macos), (Names{"prores_ks"}));
  EXPECT_EQ(encoder_candidates(VideoCodec::prores, 10, false, other), (Names{"prores_ks"}));
  EXPECT_EQ(encoder_candidates(VideoCodec::vp9, 8, false, other), (Names{"libvpx-vp9"}));
  EXPECT_EQ(encoder_candidates(VideoCodec::gif, 8, false, other), (Names{"gif"}));
  // A copied stream is not encoded, so an empty list here does not mean a missing encoder.
  EXPECT_TRUE(encoder_candidates(VideoCodec::copy, 8, false, other).empty());
}

TEST(BuildFfmpegArguments, TheWorkedExamples) {
  OutputSettings h264;
  h264.container = ExportContainer::mp4;
  h264.video = {.codec = VideoCodec::h264,
                .bit_depth = 8,
                .profile = std::nullopt,
                .rate = {Rate::Mode::Quality, 80},
                .prefer_quality = false,
                .scale = Scale{1280, std::nullopt},
                .fps = 30,
                .tone_map_off = false,
                .faststart = true};
  // The first set holds encoder names, the second filter names. With no filters listed the scale
  // is still emitted, so scaling does not depend on the probe.
  auto built = build_ffmpeg_arguments(h264, video_facts(), {{"h264_nvenc"}, {}}, "in.mp4", "out.mp4", std::nullopt);
  ASSERT_TRUE(built);
  // Width 1280 without a height becomes scale=1280:-2: ffmpeg derives the height from the aspect
  // ratio and keeps it even, as yuv420p needs. Quality 80 becomes -cq 11, and -b:v 0 removes the
  // bitrate target so that -cq decides. The question mark in 0:a:0? lets a source without sound
  // through.
  EXPECT_EQ(
      built->arguments,
      concat({kHead,
              kInput,
              {"-map",   "0:v:0",      "-map",      "0:a:0?",     "-vf",  "scale=1280:-2:flags=lanczos,format=yuv420p",
               "-c:v",   "h264_nvenc", "-rc",       "vbr",        "-cq",  "11",
               "-b:v",   "0",          "-r",        "30",         "-c:a", "aac",
               "-b:a",   "192k",       "-movflags", "+faststart", "-f",   "mp4",
               "out.mp4"}}));
  EXPECT_EQ(built->encoder, "h264_nvenc");
  EXPECT_TRUE(built->hardware);
  EXPECT_FALSE(built->tone_mapped);

  OutputSettings gif;
  gif.container = ExportContainer::gif;
  gif.video.codec = VideoCodec::gif;
  gif.video.fps = 15;
  gif.audio.codec = AudioCodec::none;
  auto animated = build_ffmpeg_arguments(gif, video_facts(), {{"gif"}, {}}, "in.mp4", "out.gif", std::nullopt);
  ASSERT_TRUE(animated);
  // The palette must exist before a frame can be drawn with it, so the stream is split: one branch
  // feeds palettegen, the other is painted with the result. The fps filter stands before the
  // split, so the palette is made from the frames that are kept.
  EXPECT_EQ(animated->arguments,
            concat({kHead,
                    kInput,
                    {"-filter_complex",
                     "[0:v]fps=15,split[palette_source][gif_source];[palette_source]palettegen=stats_"
                     "mode=diff[palette];"
                     "[gif_source][palette]paletteuse=dither=bayer:bayer_scale=5:diff_mode=rectangle",
                     "-c:v", "gif", "-loop", "0", "-r", "15", "-an", "-f", "gif", "out.gif"}}));
  gif.video.fps.reset();
  auto plain = build_ffmpeg_arguments(gif, video_facts(), {{"gif"}, {}}, "in.mp4", "out.gif", std::nullopt);
  EXPECT_THAT(plain->arguments, ::testing::Contains(::testing::StartsWith("[0:v]split[")));
}

TEST(BuildFfmpegArguments, EncoderChoiceToneMappingPixelFormatsCopyAndTrim) {
  OutputSettings hevc;
  hevc.container = ExportContainer::mov;
  hevc.video.codec = VideoCodec::hevc;
  hevc.video.bit_depth = 10;
  // The tool has an encoder, but for another codec: the builder reports NoEncoder and does not
  // switch the export to h264.
  EXPECT_EQ(build_ffmpeg_arguments(hevc, video_facts(), {{"libx264"}, {}}, "in.mp4", "o", std::nullopt).error(),
            ToolArgumentsError::NoEncoder);
  hevc.video.rate = {Rate::Mode::Quality, 80};
  auto software = build_ffmpeg_arguments(hevc, video_facts(), {{"libx265"}, {}}, "in.mp4", "o", std::nullopt);
  ASSERT_TRUE(software);
  EXPECT_EQ(software->encoder, "libx265");
  EXPECT_FALSE(software->hardware);
  // Contains compares whole arguments, so this also proves that the filter chain is the pixel
  // format alone, without scale or tone mapping.
  EXPECT_THAT(software->arguments, ::testing::Contains("format=yuv420p10le"));
  EXPECT_THAT(software->arguments, ::testing::IsSupersetOf({"-crf", "11"}));
  auto third =
      build_ffmpeg_arguments(hevc, video_facts(), {{"hevc_vaapi", "libx265"}, {}}, "in.mp4", "o", std::nullopt);
  // With both on offer the hardware encoder wins. It takes ten-bit frames as p010le where libx265
  // takes yuv420p10le, so the pixel format follows the encoder as well as the depth.
  EXPECT_EQ(third->encoder, "hevc_vaapi");
  EXPECT_THAT(third->arguments, ::testing::Contains("format=p010le"));
  OutputSettings vp9 = hevc;
  vp9.video.codec = VideoCodec::vp9;
  auto deep = build_ffmpeg_arguments(vp9, video_facts(), {{"libvpx-vp9"}, {}}, "in.mp4", "o", std::nullopt);
  EXPECT_THAT(deep->arguments, ::testing::Contains("format=yuv420p10le"));

  OutputSettings sdr;
  sdr.container = ExportContainer::mov;
  sdr.video.codec = VideoCodec::prores;
  sdr.video.scale = Scale{std::nullopt, 720};
  const ToolCapabilities both{{"prores_ks"}, {"tonemap", "zscale"}};
  // A pq source at the default depth, with both filters present, is tone mapped. The order in the
  // chain is scale, tone mapping, pixel format. Height 720 without a width gives scale=-2:720, and
  // ProRes stays ten-bit 4:2:2 even for SDR output.
  auto mapped = build_ffmpeg_arguments(sdr, video_facts(TransferKind::pq), both, "in.mp4", "o", std::nullopt);
  ASSERT_TRUE(mapped->tone_mapped);
  EXPECT_THAT(mapped->arguments,
              ::testing::Contains("scale=-2:720:flags=lanczos," + std::string(kToneMapChain) + ",format=yuv422p10le"));
  // Each row departs from the mapped job above in the way its name says, which is enough to turn
  // tone mapping off; the first also swaps pq for hlg. An unknown transfer is left unmapped, like
  // SDR.
  struct NoToneMap {
    const char* name;
    std::uint32_t depth;
    bool off;
    TransferKind transfer;
    ToolCapabilities tools;
  };
  for (const auto& c :
       std::vector<NoToneMap>{{"10 bits", 10, false, TransferKind::hlg, both},
                              {"off", 8, true, TransferKind::pq, both},
                              {"sdr", 8, false, TransferKind::sdr, both},
                              {"unknown", 8, false, TransferKind::unknown, both},
                              {"no tonemap", 8, false, TransferKind::pq, {{"prores_ks"}, {"zscale"}}}}) {
    SCOPED_TRACE(c.name);
    OutputSettings s = sdr;
    s.video.bit_depth = c.depth;
    s.video.tone_map_off = c.off;
    auto b = build_ffmpeg_arguments(s, video_facts(c.transfer), c.tools, "in.mp4", "o", std::nullopt);
    EXPECT_FALSE(b->tone_mapped);
  }

  ProbeFacts no_video;
  OutputSettings copy;
  copy.container = ExportContainer::mov;
  copy.video.codec = VideoCodec::copy;
  EXPECT_EQ(build_ffmpeg_arguments(copy, no_video, {}, "in.mp4", "o", std::nullopt).error(),
            ToolArgumentsError::NoVideoStream);
  // The window is a start and a length in microseconds: 2'500'000 becomes -ss 2.500000 and 750'000
  // becomes -t 0.750000. -ss stands before -i, so ffmpeg seeks in the input. There is no -vf,
  // because filters need decoded frames, and no encoder has to be listed.
  auto copied = build_ffmpeg_arguments(copy, video_facts(TransferKind::sdr, "hevc"), {}, "in.mp4", "out.mov",
                                       TrimWindow{2'500'000, 750'000});
  EXPECT_EQ(copied->arguments, concat({kHead,
                                       {"-ss",
                                        "2.500000",
                                        "-format_whitelist",
                                        "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,gif",
                                        "-protocol_whitelist",
                                        "file",
                                        "-i",
                                        "in.mp4",
                                        "-t",
                                        "0.750000",
                                        "-map",
                                        "0:v:0",
                                        "-map",
                                        "0:a:0?",
                                        "-c:v",
                                        "copy",
                                        "-tag:v",
                                        "hvc1",
                                        "-c:a",
                                        "aac",
                                        "-b:a",
                                        "192k",
                                        "-f",
                                        "mov",
                                        "out.mov"}}));
  EXPECT_EQ(copied->encoder, "copy");
  // A length of one microsecond prints as 0.000001, so the 0.000000 found below is the start: zero
  // is written out, not dropped.
  auto h264_copy = build_ffmpeg_arguments(copy, video_facts(), {}, "in.mp4", "o", TrimWindow{0, 1});
  EXPECT_THAT(h264_copy->arguments, ::testing::Not(::testing::Contains("hvc1")));
  EXPECT_THAT(h264_copy->arguments, ::testing::Contains("0.000000"));
}

TEST(EncoderOptions, ByCodecAndEncoder) {
  using P = VideoProfile;
  auto opts = [](VideoCodec codec, std::string_view encoder, std::optional<P> profile, std::uint32_t depth = 8,
                 ExportContainer container = ExportContainer::mov, bool quality = false) {
    return video_encoder_options(codec, encoder, profile, depth, container, quality);
  };
  // h264_mf takes the profile as the number from the H.264 standard: 66 baseline, 77 main, 100
  // high. No profile counts as high.
  EXPECT_EQ(opts(VideoCodec::h264, "h264_mf", P::high), (Args{"-profile:v", "100"}));
  EXPECT_EQ(opts(VideoCodec::h264, "h264_mf", std::nullopt), (Args{"-profile:v", "100"}));
  EXPECT_EQ(opts(VideoCodec::h264, "h264_mf", P::main), (Args{"-profile:v", "77"}));
  EXPECT_EQ(opts(VideoCodec::h264, "h264_mf", P::baseline), (Args{"-profile:v", "66"}));
  EXPECT_EQ(opts(VideoCodec::h264, "h264_amf", P::baseline), (Args{"-profile:v", "constrained_baseline"}));
  EXPECT_EQ(opts(VideoCodec::h264, "h264_nvenc", P::baseline), (Args{"-profile:v", "baseline"}));
  // Ten bits without a profile select main10. When encoding, the hvc1 tag is added for mp4 but not
  // for mov; a copied hevc stream gets it in mov too.
  EXPECT_EQ(opts(VideoCodec::hevc, "hevc_nvenc", std::nullopt, 10, ExportContainer::mp4),
            (Args{"-profile:v", "main10", "-tag:v", "hvc1"}));
  EXPECT_EQ(opts(VideoCodec::hevc, "hevc_nvenc", std::nullopt, 10, ExportContainer::mov),
            (Args{"-profile:v", "main10"}));
  EXPECT_EQ(opts(VideoCodec::hevc, "hevc_mf", P::main, 10, ExportContainer::mp4), (Args{"-tag:v", "hvc1"}));
  // prores_ks takes its profile as a number, prores_videotoolbox as a word. With none given they
  // get 3 and hq.
  EXPECT_EQ(opts(VideoCodec::prores, "prores_ks", std::nullopt),
            (Args{"-profile:v", "3", "-vendor", "apl0", "-field_order", "progressive"}));
  EXPECT_EQ(opts(VideoCodec::prores, "prores_ks", P::prores_4444),
            (Args{"-profile:v", "4", "-vendor", "apl0", "-field_order", "progressive"}));
  // high is not a ProRes profile, so the option is left out and the other options stay.
  EXPECT_EQ(opts(VideoCodec::prores, "prores_ks", P::high), (Args{"-vendor", "apl0", "-field_order", "progressive"}));
  EXPECT_EQ(opts(VideoCodec::prores, "prores_videotoolbox", P::prores_lt), (Args{"-profile:v", "lt"}));
  EXPECT_EQ(opts(VideoCodec::prores, "prores_videotoolbox", std::nullopt), (Args{"-profile:v", "hq"}));
  EXPECT_EQ(opts(VideoCodec::vp9, "libvpx-vp9", std::nullopt),
            (Args{"-deadline", "realtime", "-cpu-used", "5", "-row-mt", "1"}));
  EXPECT_EQ(opts(VideoCodec::vp9, "libvpx-vp9", std::nullopt, 8, ExportContainer::webm, true),
            (Args{"-deadline", "good", "-cpu-used", "2", "-row-mt", "1"}));
  EXPECT_EQ(opts(VideoCodec::gif, "gif", std::nullopt), (Args{"-loop", "0"}));
}

TEST(RateControl, BitrateAndQualityFamilies) {
  // The codec is h264 in each call, even for libvpx-vp9 and hevc_amf, so the differences below
  // come from the encoder name.
  auto rate = [](std::string_view encoder, Rate::Mode mode, std::uint32_t value) {
    return rate_control_arguments(VideoCodec::h264, encoder, Rate{mode, value});
  };
  using M = Rate::Mode;
  // The peak is one and a half times the target and the buffer twice: 10000 gives 15000 and 20000.
  EXPECT_EQ(rate("h264_nvenc", M::Bitrate, 10000),
            (Args{"-b:v", "10000k", "-maxrate", "15000k", "-bufsize", "20000k"}));
  EXPECT_EQ(rate("libvpx-vp9", M::Bitrate, 10000), (Args{"-b:v", "10000k"}));
  EXPECT_TRUE(rate("h264_qsv", M::Bitrate, 0).empty());
  // A higher quality gives a lower quantizer. The values 51, 11 and 1 expected for 0, 80 and 100
  // fit 51 minus half the quality: 51 - 40 = 11.
  EXPECT_EQ(rate("h264_qsv", M::Quality, 80), (Args{"-global_quality", "11"}));
  EXPECT_EQ(rate("hevc_amf", M::Quality, 80), (Args{"-rc", "cqp", "-qp_i", "11", "-qp_p", "11"}));
  // h264_mf gets a bitrate in place of a quality value. From 2000k at 0 to 32400k at 80 is 380k a
  // point.
  EXPECT_EQ(rate("h264_mf", M::Quality, 80), (Args{"-b:v", "32400k"}));
  // libvpx-vp9 has a scale of its own, so 80 gives 13, not 11. It needs -b:v 0 for -crf to mean
  // constant quality.
  EXPECT_EQ(rate("libvpx-vp9", M::Quality, 80), (Args{"-crf", "13", "-b:v", "0"}));
  EXPECT_EQ(rate("h264_videotoolbox", M::Quality, 0), (Args{"-q:v", "1", "-b:v", "0"}));
  EXPECT_EQ(rate("h264_mf", M::Quality, 0), (Args{"-b:v", "2000k"}));
  EXPECT_EQ(rate("h264_nvenc", M::Quality, 0), (Args{"-rc", "vbr", "-cq", "51", "-b:v", "0"}));
  EXPECT_EQ(rate("h264_nvenc", M::Quality, 100), (Args{"-rc", "vbr", "-cq", "1", "-b:v", "0"}));
  // Quality above 100 is held at the best end; extended in a straight line, 250 would fall below
  // zero.
  EXPECT_EQ(rate("libvpx-vp9", M::Quality, 250), (Args{"-crf", "1", "-b:v", "0"}));
  EXPECT_TRUE(rate("h264_vaapi", M::Quality, 80).empty());
  EXPECT_EQ(rate("libx264", M::Quality, 80), (Args{"-crf", "11"}));
}

TEST(BuildFfmpegArguments, DebiansSoftwarePathsRunForReal) {
  tessaran::testing::TempDir dir;
  auto source = testing::make_media(dir.path(), "source.mp4",
                                    {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi",
                                     "-i", "sine=duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
  // With just software encoders listed, the hardware names earlier in the candidate lists are
  // passed over and the runs need no GPU.
  const ToolCapabilities tools{{"libx264", "prores_ks", "libvpx-vp9", "gif"}, {}};
  struct Case {
    const char* name;
    ExportContainer container;
    VideoCodec codec;
    AudioCodec audio;
  };
  for (const auto& c : std::vector<Case>{{"h264", ExportContainer::mp4, VideoCodec::h264, AudioCodec::aac},
                                         {"prores", ExportContainer::mov, VideoCodec::prores, AudioCodec::aac},
                                         {"vp9", ExportContainer::webm, VideoCodec::vp9, AudioCodec::none},
                                         {"gif", ExportContainer::gif, VideoCodec::gif, AudioCodec::none},
                                         {"copy", ExportContainer::mp4, VideoCodec::copy, AudioCodec::copy}}) {
    SCOPED_TRACE(c.name);
    OutputSettings settings;
    settings.container = c.container;
    settings.video.codec = c.codec;
    settings.video.rate = {Rate::Mode::Bitrate, 500};
    // The scale is set for the copy row as well. ffmpeg refuses a filter on a copied stream, so
    // that row completes because the builder leaves the scale out.
    settings.video.scale = Scale{160, std::nullopt};
    settings.audio.codec = c.audio;
    // The name has no extension, so ffmpeg cannot infer the format from it and depends on -f.
    auto output = dir.path() / (std::string("out-") + c.name);
    auto built = build_ffmpeg_arguments(settings, video_facts(), tools, source.string(), output.string(),
                                        TrimWindow{500'000, 1'000'000});
    ASSERT_TRUE(built);
    ToolRunRequest request;
    request.program = "/usr/bin/ffmpeg";
    request.arguments = built->arguments;
    request.slot = std::make_shared<ToolProcessSlot>();
    EXPECT_EQ(run_tool_process(request), ToolRunOutcome::Completed);
    // file_size throws when the file is missing, so an absent output fails here as well as an
    // empty one.
    EXPECT_GT(std::filesystem::file_size(output), 0u);
  }
}

}  // namespace
}  // namespace tessaran::video
