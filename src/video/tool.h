#pragma once

// Running the video tool: the one process command every run starts from, the
// capture of one short run, the capability probe of a fresh install, and the
// parser of its encoder and filter listings.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/process.h"
#include "video/component.h"

namespace tessaran::video {

// Capability runs and probes end after this long; captured output is capped.
inline constexpr std::chrono::seconds kToolRunTimeLimit{60};
inline constexpr std::uint64_t kToolOutputCap = 64ull * 1024 * 1024;

// The program, standard input from the null device, no arguments yet; both outputs
// on pipes until the caller says otherwise.
process::ChildProcess::Spec tool_command(const std::filesystem::path& program);

// One run with two arguments: its standard output (invalid UTF-8 replaced), or
// smoke_test when it cannot start, exits non-zero, passes the time limit or cap, or is
// ended because `keep_going` (asked while it runs) said no.
ComponentResult<std::string> capture_tool_output(const std::filesystem::path& program, std::string_view first,
                                                 std::string_view second, const std::function<bool()>& keep_going = {});

// "-version" must name ffmpeg; then "-encoders" and "-filters" give the two sets.
ComponentResult<ToolCapabilities> probe_ffmpeg_tool(std::filesystem::path program,
                                                    const std::function<bool()>& keep_going = {});

// The names of an "-encoders" or "-filters" listing: the lines after the first line
// that begins with "---", each "<flags of 3 to 8 characters> <name> ...".
NameSet parse_ffmpeg_listing(std::string_view listing);

}  // namespace tessaran::video
