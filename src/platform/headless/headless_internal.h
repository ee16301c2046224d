#pragma once

// Shared by the headless backend's source files only.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tessaran::platform::headless {

inline constexpr std::string_view kLogTarget = "tessaran_desktop_lib::platform::headless";

inline std::string not_found(std::string_view what, std::string_view label) {
  return fmt::format("{} `{}` not found", what, label);
}

}  // namespace tessaran::platform::headless
