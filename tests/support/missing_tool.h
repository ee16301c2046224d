#pragma once

// A test that needs a tool this machine lacks (Xvfb, dbus-daemon, node, Chromium) skips
// on a developer's machine, but fails under CI=true, where scripts/bootstrap installed
// everything and a skip would hide a broken set-up.
//
//   if (!Xvfb::instance().ready()) TESSARAN_SKIP_MISSING_TOOL("no X server could be started");

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace tessaran::testing {

inline bool running_under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace tessaran::testing

#define TESSARAN_SKIP_MISSING_TOOL(reason)                                                         \
  do {                                                                                             \
    if (::tessaran::testing::running_under_ci()) GTEST_FAIL() << "missing under CI: " << (reason); \
    GTEST_SKIP() << (reason);                                                                      \
  } while (false)
