#pragma once

// Shared by the headless backend's source files only.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tessaran::platform::headless {

inline constexpr std::string_view kLogTarget = "tessaran_desktop_lib::platform::headless";

}  // namespace tessaran::platform::headless
