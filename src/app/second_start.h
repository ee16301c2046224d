#pragma once

// A second start of the program, as the running instance sees it: the main window
// comes to the front, the shell's front end is told, and a lone deep link among the
// arguments is forwarded to the deep-link handling.
//
//   app.on_second_instance(on_single_instance);  // main thread, once per second start
//
// The platform layer has already checked that the second start is this same user
// and made its relative paths absolute against the second start's working folder.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"

namespace tessaran::app {

inline constexpr std::string_view kDesktopActionEvent = "tessaran://desktop-action";
inline constexpr std::string_view kOpenedBySecondStartAction = "main-window-opened-single-instance";

// `args`: the second start's arguments, program path first.
void on_single_instance(framework::App& app, const std::vector<std::string>& args, const std::filesystem::path& cwd);

// Emits `event` with `payload` as a JSON string to the windows and webviews labelled `label`.
Result<void> emit_desktop_action(const framework::App& app, std::string_view label, std::string_view event,
                                 std::string_view payload);

// ["a", "b \"c\""]: each element quoted with backslashes and quotes escaped.
std::string describe_arguments(const std::vector<std::string>& args);

}  // namespace tessaran::app
