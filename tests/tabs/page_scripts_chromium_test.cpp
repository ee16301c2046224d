// The tabs' filled page scripts in Debian Chromium, driven by playwright-core
// (tests/tabs/chromium/page_scripts.mjs) on fixture pages answered inside the browser.
// Each scenario is its own browser; the browser is closed also when a check fails.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "missing_tool.h"
#include "tabs/bridge_token.h"
#include "tabs/page_scripts.h"
#include "temp_home.h"

namespace tessaran::tabs {
namespace {

class PageScriptsInChromium : public ::testing::TestWithParam<const char*> {};

std::string run_scenario(const std::string& scenario, int& code) {
  tessaran::testing::TempHome home;
  nlohmann::json input = {{"token", bridge_token()}, {"scripts", nlohmann::json::object()}};
  for (const char* label : {"tab-x", "home", "projects"}) {
    auto scripts = tab_page_scripts({.locale = "en_US", .theme = "dark", .label = label, .current_work = {}});
    EXPECT_TRUE(scripts);
    if (scripts) input["scripts"][label] = *scripts;
  }
  const auto path = home.root() / "scripts.json";
  std::ofstream(path) << input.dump();
  const std::string source = TESSARAN_SOURCE_DIR;
  const std::string command = "node '" + source + "/tests/tabs/chromium/page_scripts.mjs' '" + source + "/frontend' '" +
                              path.string() + "' " + scenario + " 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    code = -1;
    return "could not start node";
  }
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  code = ::pclose(pipe);
  return output;
}

TEST_P(PageScriptsInChromium, Scenario) {
  if (!std::filesystem::exists("/usr/bin/chromium") ||
      !std::filesystem::exists(std::string(TESSARAN_SOURCE_DIR) + "/frontend/node_modules/playwright-core")) {
    TESSARAN_SKIP_MISSING_TOOL("Chromium or playwright-core is not installed (scripts/bootstrap installs both)");
  }
  int code = 0;
  const std::string output = run_scenario(GetParam(), code);
  EXPECT_EQ(code, 0) << output;
}

INSTANTIATE_TEST_SUITE_P(Tabs, PageScriptsInChromium,
                         ::testing::Values("events", "ready", "shortcuts", "links", "moduleFailure", "urlReporter",
                                           "tokenStaysHidden"));

}  // namespace
}  // namespace tessaran::tabs
