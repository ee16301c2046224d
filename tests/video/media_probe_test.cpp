// Reading ffprobe's JSON and packet listings, frame ranges, and the real ffprobe on
// lavfi fixtures, including a playlist that names a local file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video/arguments.h"
#include "video/media_probe.h"
#include "video/runner.h"
#include "video_fixture.h"

namespace tessaran::video {
namespace {

// On a failed read this reports the JSON and the error, then returns empty facts, so the caller's
// later checks still run instead of touching a missing value.
ProbeFacts facts_of(const std::string& json) {
  auto facts = read_probe_facts(json);
  EXPECT_TRUE(facts) << json << ": " << (facts ? "" : facts.error());
  return facts ? *facts : ProbeFacts{};
}

// Wraps the given fields in a single video stream. The comma is added just when there are fields,
// since a trailing one would be invalid JSON.
std::string video_stream(const std::string& fields) {
  return R"({"streams":[{"codec_type":"video")" + (fields.empty() ? "" : "," + fields) + "}]}";
}

TEST(ReadProbeFacts, DurationsAndStartTimes) {
  auto facts = facts_of(R"({"format":{"duration":"N/A","start_time":"-0.021333"},
    "streams":[{"codec_type":"video","duration":"12.345678"}]})");
  // The format says N/A, so the video stream's duration is used: 12.345678 seconds become 12345678
  // microseconds.
  EXPECT_EQ(facts.duration_us, 12345678u);
  EXPECT_EQ(facts.start_time_us, -21333);
  EXPECT_EQ(
      facts_of(R"({"format":{"duration":"0.000000"},"streams":[{"codec_type":"video","duration":"1"}]})").duration_us,
      1000000u);
  // Spaces around the number, a plus sign and an exponent are accepted: +1e1 is ten seconds.
  EXPECT_EQ(facts_of(R"({"format":{"duration":" +1e1 "}})").duration_us, 10000000u);
  // 2.5 microseconds round to 3 and, in the next line, -2.5 to -3, so halves go away from zero on
  // both sides.
  EXPECT_EQ(facts_of(R"({"format":{"duration":"0.0000025","start_time":"-0.0000025"}})").duration_us, 3u);
  EXPECT_EQ(facts_of(R"({"format":{"start_time":"-0.0000025"}})").start_time_us, -3);
  EXPECT_FALSE(facts_of(R"({"format":{"start_time":"N/A"}})").start_time_us);
  // Without a video stream only the format's duration counts.
  auto audio = facts_of(R"({"format":{"duration":"2"},"streams":[{"codec_type":"audio","duration":"9"}]})");
  EXPECT_TRUE(audio.has_audio);
  EXPECT_FALSE(audio.has_video_stream);
  // The audio stream's nine seconds are ignored in favour of the format's two.
  EXPECT_EQ(audio.duration_us, 2000000u);
  auto nothing = facts_of("{}");
  EXPECT_FALSE(nothing.has_video_stream);
  EXPECT_EQ(nothing.transfer, TransferKind::unknown);
}

TEST(ReadProbeFacts, BitDepthFrameRateAndTransfer) {
  struct Case {
    std::string fields;
    std::optional<std::uint32_t> depth;
    std::optional<float> rate;
    TransferKind transfer;
  };
  // Depth comes from the digits before le or be in planar names and p010, while rgb48le falls back
  // to 8. A rate needs a fraction with a usable result, so 25, 0/0, 1/0 and 2000/1 give none. When
  // no transfer is named, bt2020nc counts as PQ just with a known depth above 8 bits: yuv420p10le
  // gives pq, while yuv420p stays unknown.
  for (const auto& c : std::vector<Case>{
           {R"("pix_fmt":"yuv420p10le","r_frame_rate":"30000/1001")", 10, 30000.0f / 1001.0f, TransferKind::unknown},
           {R"("pix_fmt":"p010le","color_transfer":"smpte2084")", 10, std::nullopt, TransferKind::pq},
           {R"("pix_fmt":"gbrp16le","color_transfer":"arib-std-b67")", 16, std::nullopt, TransferKind::hlg},
           {R"("pix_fmt":"yuv444p12be","color_transfer":"bt709")", 12, std::nullopt, TransferKind::sdr},
           {R"("pix_fmt":"yuv420p9le","r_frame_rate":"0/0")", 9, std::nullopt, TransferKind::unknown},
           {R"("pix_fmt":"rgb48le","r_frame_rate":"25")", 8, std::nullopt, TransferKind::unknown},
           {R"("pix_fmt":"nv12","r_frame_rate":"1/0")", 8, std::nullopt, TransferKind::unknown},
           {R"("r_frame_rate":"2000/1")", std::nullopt, std::nullopt, TransferKind::unknown},
           {R"("pix_fmt":"yuv420p10le","color_space":"bt2020nc")", 10, std::nullopt, TransferKind::pq},
           {R"("pix_fmt":"yuv420p","color_space":"bt2020nc")", 8, std::nullopt, TransferKind::unknown},
           {R"("color_space":"bt2020nc")", std::nullopt, std::nullopt, TransferKind::unknown},
           {R"("color_transfer":"unknown","color_space":"bt709")", std::nullopt, std::nullopt, TransferKind::unknown},
       }) {
    SCOPED_TRACE(c.fields);
    auto facts = facts_of(video_stream(c.fields));
    EXPECT_EQ(facts.bit_depth, c.depth);
    EXPECT_EQ(facts.frame_rate, c.rate);
    EXPECT_EQ(facts.transfer, c.transfer);
  }
}

TEST(ReadProbeFacts, StrictReading) {
  // A number must be a whole JSON number that fits 32 bits: 4294967296 is one too many. Repeated
  // keys are refused at the top level even when unknown, and inside a stream or the format when
  // they are known. A null streams value is refused, whereas the input below shows that a null
  // format is accepted.
  for (const char* bad : {
           R"({"streams":[{"codec_type":"video","width":"1920"}]})",
           R"({"streams":[{"codec_type":"video","width":1.5}]})",
           R"({"streams":[{"codec_type":"video","width":-1}]})",
           R"({"streams":[{"codec_type":"video","width":4294967296}]})",
           R"({"streams":[{"codec_type":"video","codec_type":"audio"}]})",
           R"({"streams":[],"streams":[]})",
           R"({"other":1,"other":2})",
           R"({"format":{"duration":"1","duration":"2"}})",
           R"({"streams":null})",
           R"({"streams":[{"codec_name":5}]})",
           R"({} trailing)",
           R"([])",
       }) {
    EXPECT_FALSE(read_probe_facts(bad)) << bad;
  }
  // Unknown keys are skipped, even repeated ones inside a stream; null means absent.
  auto facts = facts_of(
      R"( {"streams":[{"codec_type":"video","x":1,"x":2,"width":1920,"height":null,"tags":{"a":[1]}}],"format":null} )");
  EXPECT_EQ(facts.width, 1920u);
  EXPECT_FALSE(facts.height);
}

TEST(PacketListing, LinesSortingAndFrameWindows) {
  // The fields are presentation time, duration and flags, and K marks a keyframe. The expected
  // packet lists has_duration, duration, time and keyframe in that order.
  EXPECT_EQ(parse_packet_line("0.000000,0.033367,K__"), (ProbePacket{true, 33367, 0, true}));
  // A packet without a time cannot be placed, and one flagged D is to be discarded, so both lines
  // give nothing. A missing duration, as below, keeps the packet.
  EXPECT_FALSE(parse_packet_line("N/A,0.040000,K__"));
  EXPECT_FALSE(parse_packet_line("0.1,0.04,K_D"));
  EXPECT_FALSE(parse_packet_line("   "));
  EXPECT_EQ(parse_packet_line("0.5,N/A,_,"), (ProbePacket{false, 0, 500000, false}));
  EXPECT_EQ(parse_seconds_us("N/a"), std::nullopt);
  // The value overflows a double and is refused, so infinity does not reach the conversion to
  // microseconds.
  EXPECT_EQ(parse_seconds_us("1e400"), std::nullopt);
  EXPECT_EQ(parse_seconds_us("-1.5"), -1500000);

  // Packets may be listed in decoding order, so they are sorted by time. The empty line, the
  // trailing comma and the carriage return must not add or lose a packet.
  auto packets = parse_packet_listing("0.080,0.040,__\n\n0.000,0.040,K_\n0.040,0.040,__,\r\n");
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].pts_us, 0);
  EXPECT_EQ(packets[2].pts_us, 80000);
  // A packet exactly at the limit stays: 40000 and 80000 remain, 0 goes.
  EXPECT_EQ(drop_packets_before(packets, 40000).size(), 2u);

  EXPECT_EQ(frame_range_window(packets, 0, 0, 0), (FrameWindow{0, 40000}));
  // The last packet has no successor, so its own duration gives the end: 80000 + 40000.
  EXPECT_EQ(frame_range_window(packets, 2, 2, std::nullopt), (FrameWindow{80000, 40000}));
  // Times are counted from the stream's start: 40000 - (-20000) gives 60000. The length runs from
  // 40000 to 120000, which is 80000.
  EXPECT_EQ(frame_range_window(packets, 1, 2, -20000), (FrameWindow{60000, 80000}));
  auto no_duration = packets;
  no_duration[2].has_duration = false;
  // With neither a following packet nor a duration, the end of the range is unknown.
  EXPECT_EQ(frame_range_window(no_duration, 2, 2, 0).error(), "trim_out_of_range");
  EXPECT_EQ(frame_range_window(packets, 0, 3, 0).error(), "trim_out_of_range");
  EXPECT_EQ(frame_range_window(packets, 2, 1, 0).error(), "trim_out_of_range");
  // The frame at 40000 lies before the start time of 50000, so its position would be negative.
  EXPECT_EQ(frame_range_window(packets, 1, 1, 50000).error(), "trim_out_of_range");
  // The packets claim a duration of 1, yet the expected length is a full hour, so the end comes
  // from the next packet's time. Exactly 3,600,000,000 microseconds is allowed, and one more is
  // refused.
  std::vector<ProbePacket> long_span = {
      {true, 1, 0, true}, {true, 1, 3'600'000'000, false}, {true, 1, 3'600'000'001, false}};
  EXPECT_EQ(frame_range_window(long_span, 0, 0, 0), (FrameWindow{0, 3'600'000'000}));
  EXPECT_EQ(frame_range_window(long_span, 0, 1, 0).error(), "trim_out_of_range");
}

TEST(RealProbe, StreamAndPacketProbesOfAnMp4) {
  tessaran::testing::TempDir dir;
  auto source = testing::make_media(dir.path(), "source.mp4",
                                    {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi",
                                     "-i", "sine=duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
  // Points straight at the system's tools, so no install is needed. Probing does not use the
  // encoder and filter lists, which stay empty.
  InstalledToolComponent tools{"8.0-tessaran.2", "/usr/bin/ffmpeg", "/usr/bin/ffprobe", {}, {}};
  auto facts = probe_media(source, tools);
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_TRUE(facts->has_video_stream);
  EXPECT_TRUE(facts->has_audio);
  EXPECT_EQ(facts->video_codec_name, "h264");
  EXPECT_EQ(facts->width, 320u);
  EXPECT_EQ(facts->bit_depth, 8u);
  EXPECT_FLOAT_EQ(facts->frame_rate.value_or(0), 25.0f);
  EXPECT_NEAR(static_cast<double>(facts->duration_us.value_or(0)), 2'000'000.0, 100'000.0);

  auto run = run_probe_tool("/usr/bin/ffprobe", packet_probe_arguments(source));
  ASSERT_TRUE(run);
  auto packets = drop_packets_before(parse_packet_listing(run->stdout_bytes), facts->start_time_us.value_or(0));
  // Two seconds at 25 frames per second make 50 video packets. The audio track must not add to
  // them.
  ASSERT_EQ(packets.size(), 50u);
  EXPECT_TRUE(packets[0].keyframe);
  // Frame 25 starts at 25 x 40 ms, one second in, and frames 25 to 49 last another 25 x 40 ms.
  auto window = frame_range_window(packets, 25, 49, facts->start_time_us);
  ASSERT_TRUE(window);
  EXPECT_EQ(*window, (FrameWindow{1'000'000, 1'000'000}));

  EXPECT_EQ(probe_media(dir.path() / "missing.mp4", tools).error(), "decode_failed");
}

TEST(RealProbe, APlaylistNamingALocalFileIsRefusedByBothTools) {
  tessaran::testing::TempDir dir;
  auto secret = testing::make_media(
      dir.path(), "secret.mp4",
      {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=5:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  auto playlist = dir.path() / "source.m3u8";
  // The playlist itself is well formed and its one segment exists, so a refusal is due to what it
  // points at and not to a broken file.
  testing::write_file(playlist,
                      "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + secret.string() + "\n#EXT-X-ENDLIST\n");
  InstalledToolComponent tools{"8.0-tessaran.2", "/usr/bin/ffmpeg", "/usr/bin/ffprobe", {}, {}};
  EXPECT_EQ(probe_media(playlist, tools).error(), "decode_failed");

  // The conversion line carries the same allow-lists before its input.
  OutputSettings settings;
  settings.container = ExportContainer::mov;
  settings.video.codec = VideoCodec::prores;
  settings.audio.codec = AudioCodec::none;
  // Filled in by hand because the probe refused the playlist and gave no facts to build the
  // command from.
  ProbeFacts facts;
  facts.has_video_stream = true;
  auto output = dir.path() / "output.mov";
  auto built =
      build_ffmpeg_arguments(settings, facts, {{"prores_ks"}, {}}, playlist.string(), output.string(), std::nullopt);
  ASSERT_TRUE(built);
  ToolRunRequest request;
  request.program = "/usr/bin/ffmpeg";
  request.arguments = built->arguments;
  request.slot = std::make_shared<ToolProcessSlot>();
  EXPECT_EQ(run_tool_process(request), ToolRunOutcome::EncodeFailed);
  // The tool may leave an empty output file behind. What must not exist is one with content taken
  // from the local file.
  EXPECT_FALSE(std::filesystem::exists(output) && std::filesystem::file_size(output) > 0);

  // The same file read directly is fine.
  auto direct =
      build_ffmpeg_arguments(settings, facts, {{"prores_ks"}, {}}, secret.string(), output.string(), std::nullopt);
  // The settings and tool are the same and just the input differs, so this success shows that the
  // failure above came from the playlist.
  request.arguments = direct->arguments;
  EXPECT_EQ(run_tool_process(request), ToolRunOutcome::Completed);
}

}  // namespace
}  // namespace tessaran::video
