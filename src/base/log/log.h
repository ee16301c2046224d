#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/result.h"

namespace tessaran {

// The shell log. Every record carries a target, the module path of the code that
// wrote it ("tessaran_desktop_lib::sync::ledger"); records of targets under
// "tessaran_desktop_lib" are kept from debug up in debug builds and from info up in
// release builds (TESSARAN_LOG_LEVEL in the environment may ask for another level),
// all others from warn up.
// Every record passes through redact_for_log before it reaches a file.
namespace log {

enum class Level { Trace, Debug, Info, Warn, Error };

inline constexpr std::string_view kRootTarget = "tessaran_desktop_lib";

// The lowest level kept for the program's own targets: debug in a debug build, info in
// a release build, or the level `setting` names ("trace", "debug", "info", "warn",
// "error"; anything else is ignored).
Level program_log_level(bool release_build, const char* setting);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Error, target)) write(Level::Error, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Warn, target)) write(Level::Warn, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Info, target)) write(Level::Info, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Debug, target)) write(Level::Debug, target, fmt::format(format, std::forward<Args>(args)...));
}

// The shell log file: "tessaran-shell.log" in the shell log folder, rotated when
// it would grow past 8 MiB, with three older "tessaran-shell_<UTC time>.log" kept.
inline constexpr std::string_view kShellLogBaseName = "tessaran-shell";
inline constexpr std::string_view kShellLogFileName = "tessaran-shell.log";
inline constexpr std::string_view kRotatedLogPrefix = "tessaran-shell_";
inline constexpr std::uint64_t kShellLogMaxBytes = 8'388'608;
inline constexpr std::size_t kShellLogKeptOlderFiles = 3;

// Starts writing the shell log into `folder` (created 0700, files 0600), every
// line prefixed with "[run=<run_id>] ". nullopt means this run has no log file.
// Replaces a file target set up earlier. The error text says what could not be opened.
[[nodiscard]] Result<void> init_shell_log(const std::optional<std::filesystem::path>& folder, std::string_view run_id);
// Stops writing the log file (nothing more is written to it).
void close_shell_log();
// The run id of the line prefix; empty leaves the prefix out.
void set_run_id(std::string_view run_id);

}  // namespace log

// The level of a shell operation: both the log line's and the crash report's.
enum class ReportLevel { Debug, Info, Warning, Error, Fatal };

struct LogField {
  std::string key;
  std::string value;
};

// One line under the root target: Error → error, Warning → warn, anything else → info.
void log_at_level(ReportLevel level, std::string_view message);

// "key=value" pairs joined by single spaces, values unchanged.
std::string format_log_fields(const std::vector<LogField>& fields);

// Logs "message [fields]" and sends one report tagged with the operation.
void record_shell_operation(ReportLevel level, std::string_view operation, std::string_view message,
                            const std::vector<LogField>& fields);

// Word-by-word redactions of outside texts before they are logged or reported.
// Both collapse white space to single spaces. redact_credentials hides session
// cookie pairs, code=/state= words, token=/password=/secret= pairs (also as
// key%3D and "key":), signed-URL signatures, URL passwords and the word after
// "Bearer" or "Authorization:". redact_for_log then also replaces URLs, local
// paths (including /home/<user>/ and /root/), e-mail addresses and tab labels.
std::string redact_credentials(std::string_view text);
std::string redact_for_log(std::string_view text);

// What of an answer body or a page text a log line carries: its first `max_chars`
// characters, cut after the masks read past the cut, so that no secret standing
// across it leaves a part of itself behind (a registered value is "[redacted]"
// wherever it stands; a word cut short that is a secret by its shape goes whole).
std::string log_excerpt(std::string_view text, std::size_t max_chars);

// Adds a breadcrumb with the message redacted to the process-wide crash-report scope.
void add_redacted_breadcrumb(std::string_view category, std::string message);

}  // namespace tessaran
