/*
 * Runs the ffmpeg program for short questions and turns its text answers into sets of names. Each
 * question is one process with two arguments, bounded in time and output, and a run that goes
 * wrong ends as the same smoke_test error. The probe asks for the version first, then the encoders
 * and the filters, and stops at the first failure; both listings go through one parser.
 */
#include "video/tool.h"

#include "base/utf8.h"

namespace tessaran::video {

process::ChildProcess::Spec tool_command(const std::filesystem::path& program) {
  return process::ChildProcess::Spec{.program = program, .args = {}};
}

ComponentResult<std::string> capture_tool_output(const std::filesystem::path& program, std::string_view first,
                                                 std::string_view second, const std::function<bool()>& keep_going) {
  auto command = tool_command(program);
  command.args = {std::string(first), std::string(second)};
  auto run = process::run_to_completion(
      command,
      {.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kToolRunTimeLimit),
       .output_cap = kToolOutputCap},
      keep_going);
  // The output is used only after a normal end: a listing cut off at a limit would look like a
  // tool with fewer encoders.
  if (!run || run->end != process::DrainEnd::Closed || !run->status.success()) {
    return tl::unexpected(ComponentError::smoke_test);
  }
  return utf8::to_valid_lossy(run->stdout_bytes);
}

ComponentResult<ToolCapabilities> probe_ffmpeg_tool(std::filesystem::path program,
                                                    const std::function<bool()>& keep_going) {
  auto version = capture_tool_output(program, "-hide_banner", "-version", keep_going);
  if (!version) return propagate(version);
  if (version->find("ffmpeg version") == std::string::npos) return tl::unexpected(ComponentError::smoke_test);
  auto encoders = capture_tool_output(program, "-hide_banner", "-encoders", keep_going);
  if (!encoders) return propagate(encoders);
  auto filters = capture_tool_output(program, "-hide_banner", "-filters", keep_going);
  if (!filters) return propagate(filters);
  return ToolCapabilities{parse_ffmpeg_listing(*encoders), parse_ffmpeg_listing(*filters)};
}

namespace {

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

NameSet parse_ffmpeg_listing(std::string_view listing) {
  NameSet names;
  // The legend above the dashes can look much like the entries, so nothing is taken until the
  // dashes are passed.
  bool in_entries = false;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    // The last line may lack a newline; start then jumps to the end and stops the loop.
    std::string_view line = end == std::string_view::npos ? listing.substr(start) : listing.substr(start, end - start);
    start = end == std::string_view::npos ? listing.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = utf8::trim_white_space_end(line);
    if (!in_entries) {
      if (utf8::trim_white_space_start(line).substr(0, 3) == "---") in_entries = true;
      continue;
    }
    auto fields = utf8::split_white_space(line);
    if (fields.size() < 2) continue;
    std::string_view flags = fields[0];
    std::string_view name = fields[1];
    // "V....D libx264 ..." has six flag characters and gives libx264; a line whose first word is
    // shorter or longer is passed over without ending the parse.
    if (flags.size() < 3 || flags.size() > 8) continue;
    bool flags_ok = true;
    for (char c : flags) flags_ok = flags_ok && c >= '!' && c <= '~';
    if (!flags_ok) continue;
    bool name_ok = !name.empty();
    for (char c : name) name_ok = name_ok && is_name_char(c);
    if (name_ok) names.emplace(name);
  }
  return names;
}

}  // namespace tessaran::video
