/*
 * Answers the starts that end before a desktop exists. answer_command_line scans the arguments and
 * prints what help_text or version_text builds. missing_display_reason looks only at the
 * environment, and no_display_text wraps its reason in a message for the user. The text builders
 * return strings; printing happens in answer_command_line alone.
 */
#include "app/command_line.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#ifndef TESSARAN_APP_VERSION
#define TESSARAN_APP_VERSION "0.0.0"
#endif

namespace tessaran::app {

namespace {

// The last path component, so "/opt/bin/foo" gives "foo". An empty path, or one ending in a slash,
// has no file name and gets the fixed name.
std::string program_name(std::string_view program) {
  const std::string name = std::filesystem::path(std::string(program)).filename().string();
  return name.empty() ? std::string("tessaran-desktop") : name;
}

// A variable set to the empty string counts as not set.
bool set(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && value[0] != '\0';
}

}  // namespace

// The version `--version` answers, in a section of its own so that a built program can
// be stamped with another (the world build's update is this program as the next version,
// tools/world/make_update.cmake). Writable, so the compiler never folds it into the code.
[[gnu::used, gnu::section(".tessaran_version")]] char tessaran_version_text[32] = TESSARAN_APP_VERSION;
// sizeof counts the terminating NUL, so a version may have at most 30 characters, and at least one
// spare byte stays behind it.
static_assert(sizeof(TESSARAN_APP_VERSION) < sizeof(tessaran_version_text));

std::string version_text() {
  // The bounded length stops at byte 32 even when a stamped text fills the array and leaves no
  // NUL.
  const std::string_view version(tessaran_version_text, ::strnlen(tessaran_version_text, sizeof tessaran_version_text));
  return fmt::format("Tessaran Desktop {}\n", version);
}

std::string help_text(std::string_view program) {
  return fmt::format(
      "Usage: {0} [--hidden] [FILE | tessaran://LINK ...]\n"
      "\n"
      "Tessaran Desktop, the Tessaran web product in a window of its own.\n"
      "A start while the program runs hands its files and links to the running window.\n"
      "\n"
      "  FILE              a picture, video or design to open\n"
      "  tessaran://LINK   a link into the program\n"
      "  --hidden          start without showing the window, as the start at login does\n"
      "  -h, --help        show this help and exit\n"
      "  --version         show the version and exit\n"
      "\n"
      "It needs a graphical session: DISPLAY (X11) or WAYLAND_DISPLAY (Wayland).\n",
      program_name(program));
}

std::optional<int> answer_command_line(const std::vector<std::string>& args, std::FILE* out) {
  const std::string_view program = args.empty() ? std::string_view() : std::string_view(args.front());
  // Index 0 is the program path. The first known option wins: "--version --help" prints the
  // version alone.
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string text;
    if (args[i] == "--help" || args[i] == "-h") {
      text = help_text(program);
    } else if (args[i] == "--version") {
      text = version_text();
    } else {
      // Files, links and other options are passed over, so "photo.png --help" still prints the
      // help.
      continue;
    }
    std::fputs(text.c_str(), out);
    std::fflush(out);
    return 0;
  }
  return std::nullopt;
}

std::optional<std::string> missing_display_reason() {
  if (set("DISPLAY") || set("WAYLAND_DISPLAY")) return std::nullopt;
  return std::string("neither DISPLAY nor WAYLAND_DISPLAY is set");
}

std::string no_display_text(std::string_view reason, std::string_view program) {
  return fmt::format(
      "Tessaran Desktop could not open a display: {}.\n"
      "It is a desktop program: start it from a graphical session, or set DISPLAY (X11) or WAYLAND_DISPLAY "
      "(Wayland) to a display you may use.\n"
      "Run \"{} --help\" for its options.\n",
      reason, program_name(program));
}

}  // namespace tessaran::app
