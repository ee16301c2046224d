// The capture of one tool run, the capability probe (fake tools and the real
// ffmpeg) and the listing parser.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video/tool.h"
#include "video_fixture.h"

namespace tessaran::video {
namespace {

using testing::fake_tool;

// The fake tools are shell scripts, so each expectation pins what a real child process yields:
// standard output alone, with nothing added, or smoke_test when the run fails.
TEST(CaptureToolOutput, OutputIsKeptWholeAndFailuresAreSmokeTest) {
  tessaran::testing::TempDir dir;
  // The raw string leaves the escapes to the shell's printf. Byte \377 (0xFF) can't occur in UTF-8
  // and comes back as U+FFFD, the bytes EF BF BD, while CR LF stays as it is.
  auto crlf = fake_tool(dir.path(), "crlf", R"(printf 'a\r\nb\n\377c\n')");
  EXPECT_EQ(capture_tool_output(crlf, "-x", "-y"),
            "a\r\nb\n\xEF\xBF\xBD"
            "c\n");
  // printf repeats its format for each argument, so the brackets show that "one arg" arrives
  // unsplit. The cat then reads standard input and ends only if that input reaches its end.
  auto args = fake_tool(dir.path(), "args", R"(printf '[%s]' "$@"; cat)");
  EXPECT_EQ(capture_tool_output(args, "one arg", "two"), "[one arg][two]");
  auto silent = fake_tool(dir.path(), "silent", "exit 0");
  EXPECT_EQ(capture_tool_output(silent, "a", "b"), "");
  // 300000 bytes is more than a default Linux pipe holds (64 KiB), so a capture that left a stderr
  // pipe undrained would block the script before "out".
  auto noisy = fake_tool(dir.path(), "noisy", "head -c 300000 /dev/zero >&2; echo out");
  EXPECT_EQ(capture_tool_output(noisy, "a", "b"), "out\n");
  auto failing = fake_tool(dir.path(), "failing", "echo listing; exit 1");
  EXPECT_EQ(capture_tool_output(failing, "a", "b").error(), ComponentError::smoke_test);
  EXPECT_EQ(capture_tool_output(dir.path() / "missing", "a", "b").error(), ComponentError::smoke_test);
}

TEST(ProbeFfmpegTool, TheVersionTextMustNameFfmpegAndEveryRunMustSucceed) {
  tessaran::testing::TempDir dir;
  auto runs = dir.path() / "runs";
  struct Case {
    const char* name;
    std::string script;  // $2 is the option asked for
    bool ok;
    int runs_made;
  };
  // The entries start after the hyphen line, and the repeated libx264 must collapse into one name.
  const std::string listing =
      R"(printf 'Legend\n ------\n V..... libx264  x\n V..... libx264  again\n A..... aac x\n')";
  // runs_made shows where the probe stops: 1 when the version run is refused, 2 when the encoder
  // listing fails, 3 when both listings were read. A listing without a header still counts as
  // success.
  std::vector<Case> cases = {
      {"mark first", "[ \"$2\" = -version ] && { echo 'ffmpeg version 5'; exit 0; }; " + listing, true, 3},
      {"mark on a later line, bad bytes around it",
       "[ \"$2\" = -version ] && { printf '\\377\\nbuilt\\nffmpeg version 5\\377\\n'; exit 0; }; " + listing, true, 3},
      {"other letter case", "echo 'FFmpeg version 5'", false, 1},
      {"ffprobe", "echo 'ffprobe version 5'", false, 1},
      {"empty", "exit 0", false, 1},
      {"mark but exit 1", "echo 'ffmpeg version 5'; exit 1", false, 1},
      {"encoders fail", "[ \"$2\" = -version ] && { echo 'ffmpeg version 5'; exit 0; }; exit 1", false, 2},
      {"no header in listings", "[ \"$2\" = -version ] && { echo 'ffmpeg version 5'; exit 0; }; echo ' V.. x y'", true,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter must restart for each case. On the first pass the file doesn't exist yet, which
    // remove reports by returning false.
    std::filesystem::remove(runs);
    // The line is appended before the case's script runs, so a run that exits 1 is counted too.
    auto tool = fake_tool(dir.path(), "ffmpeg", fmt::format("echo run >> '{}'\n{}", runs.string(), c.script));
    auto probed = probe_ffmpeg_tool(tool);
    EXPECT_EQ(probed.has_value(), c.ok);
    if (!probed) {
      EXPECT_EQ(probed.error(), ComponentError::smoke_test);
    }
    std::string made = testing::read_file(runs);
    EXPECT_EQ(std::count(made.begin(), made.end(), '\n'), c.runs_made);
    if (probed && c.runs_made == 3 && std::string(c.name) != "no header in listings") {
      EXPECT_EQ(probed->encoders, (NameSet{"aac", "libx264"}));
      // The script answers every option but -version with the same listing, so the filters equal
      // the encoders.
      EXPECT_EQ(probed->filters, (NameSet{"aac", "libx264"}));
    }
  }
}

TEST(ProbeFfmpegTool, DebiansFfmpegOffersTheSoftwareEncodersAndNoReadableFilters) {
  auto probed = probe_ffmpeg_tool("/usr/bin/ffmpeg");
  ASSERT_TRUE(probed);
  for (const char* name : {"libx264", "prores_ks", "libvpx-vp9", "gif", "aac"}) {
    EXPECT_TRUE(capability_contains(probed->encoders, name)) << name;
  }
  EXPECT_FALSE(capability_contains(probed->encoders, "LIBX264"));
  // Its "-filters" listing never prints a line of three hyphens: the set stays empty.
  EXPECT_TRUE(probed->filters.empty());
}

TEST(ParseFfmpegListing, HeaderEntriesAndRefusedLines) {
  struct Case {
    const char* name;
    std::string text;
    NameSet names;
  };
  // Flags must be 3 to 8 ASCII characters: "AB" and the nine hyphens before "d" are refused, while
  // "---" before "c" passes as flags once the header has ended. "V.\xC3\xA9.." is six bytes long,
  // so its length is not what refuses it.
  std::vector<Case> cases = {
      {"empty", "", {}},
      {"no header", "Encoders:\n V..... libx264 x\n", {}},
      {"header is the last line", "Legend\n ------", {}},
      {"two hyphens do not end the header", "--\n-- x\n V..... a\n", {}},
      {"indented six hyphens", "  ------\n V..... a x\n", {"a"}},
      {"three hyphens and text", "---legend\n V..... a x\n", {"a"}},
      {"CRLF", "---\r\n V..... a x\r\n V..... b\r\n", {"a", "b"}},
      {"blank lines and later hyphens", "---\n\n   \n ------\n--- c\n--------- d\n V..... e\n", {"c", "e"}},
      {"flags only", "---\n V.....\n", {}},
      {"flags length", "---\n AB two\n ABC three\n ABCDEFGH eight\n ABCDEFGHI nine\n", {"eight", "three"}},
      {"non-ASCII flags", "---\n V.\xC3\xA9.. a\n", {}},
      {"name characters",
       "---\n V..... h264_nvenc\n V..... libvpx-vp9\n V..... prores_ks\n V..... a.b\n V..... x/y\n",
       {"h264_nvenc", "libvpx-vp9", "prores_ks"}},
      {"duplicates and case", "---\n V..... b\n V..... B\n V..... b\n V..... bb\n", {"B", "b", "bb"}},
      {"carriage return inside a line", "---\n V.....\ra x\n", {"a"}},
      {"last line without line feed", "---\n V..... a", {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_ffmpeg_listing(c.text), c.names);
  }
  // Copying to a vector exposes the iteration order, which is by byte value: "B" (0x42) comes
  // before "a" (0x61).
  auto sorted = parse_ffmpeg_listing("---\n V..... b\n V..... B\n V..... ab\n V..... a\n");
  EXPECT_EQ(std::vector<std::string>(sorted.begin(), sorted.end()), (std::vector<std::string>{"B", "a", "ab", "b"}));
}

}  // namespace
}  // namespace tessaran::video
