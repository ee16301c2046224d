#pragma once

// What a start answers before any desktop exists: `--help` and `--version` print
// their text and end the start, and a start that finds no display says so and how
// to run the program instead of failing deep inside the toolkit.
//
//   if (auto code = answer_command_line(args, stdout)) return *code;  // --help, --version
//   if (auto why = missing_display_reason()) { print_no_display(*why, stderr); return kUsageExitCode; }

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaran::app {

// The usage-error status (sysexits' EX_USAGE): the program was started where it
// cannot run, which a different start can mend.
inline constexpr int kUsageExitCode = 64;

// "Tessaran Desktop <version>" and a newline.
std::string version_text();
// The options and arguments the program takes.
std::string help_text(std::string_view program);

// `--help`/`-h` or `--version` anywhere among the arguments (program path first):
// prints the text to `out` and gives 0; any other start gives none.
std::optional<int> answer_command_line(const std::vector<std::string>& args, std::FILE* out);

// Why no display can be opened, before anything tries: none when DISPLAY or
// WAYLAND_DISPLAY names one (whether it answers is the toolkit's to find out).
std::optional<std::string> missing_display_reason();

// "Tessaran Desktop could not open a display: <reason>." and how to run it.
std::string no_display_text(std::string_view reason, std::string_view program);

}  // namespace tessaran::app
