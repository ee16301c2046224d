// The command the user runs. A start that finds the program running hands its
// arguments over from here and ends, without loading the program and the two hundred
// libraries of its toolkit and WebKit (most of a start's time); every other start
// becomes the program itself, installed at TESSARAN_PROGRAM_FROM_LAUNCHER from here.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/command_line.h"
#include "app/hand_over.h"
#include "base/log/shell_log_location.h"
#include "base/system_call.h"

int main(int argc, char** argv) {
  using namespace tessaran;
  const std::vector<std::string> args(argv, argv + argc);
  if (auto answered = app::answer_command_line(args, stdout)) return *answered;
  std::error_code error;
  const auto cwd = std::filesystem::current_path(error);
  if (auto handed = app::hand_over_if_running(args, cwd, log::app_identifier(), log::shell_log_folder())) {
    return *handed;
  }
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  const auto program = (self.parent_path() / TESSARAN_PROGRAM_FROM_LAUNCHER).lexically_normal();
  const auto started = sys::checked(::execv(program.c_str(), argv));
  std::fprintf(stderr, "tessaran-desktop: cannot start %s: %s\n", program.c_str(), started.error().message().c_str());
  return 127;
}
