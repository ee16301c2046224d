#pragma once

// A start that finds the instance running hands it its working folder and arguments
// and ends: from the launcher, before the program and its toolkit are loaded, and from
// the program itself, before its desktop starts.
//
//   if (auto code = hand_over_if_running(args, cwd, identifier, log::shell_log_folder())) return *code;

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/single_instance.h"

namespace tessaran::app {

// Hands this start over on `second` and logs it; when the running instance did not
// take it, says why on stderr too. Gives the exit code: 0 handed over, 1 not.
int hand_over_start(platform::SecondaryInstance& second, const std::vector<std::string>& args,
                    const std::filesystem::path& cwd, const std::optional<std::filesystem::path>& log_folder);

// Hands over when an instance of `identifier` answers, claiming nothing itself: the
// exit code, or none when no instance answers.
std::optional<int> hand_over_if_running(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                                        std::string_view identifier,
                                        const std::optional<std::filesystem::path>& log_folder);

}  // namespace tessaran::app
