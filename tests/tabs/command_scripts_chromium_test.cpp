// The scripts the tab commands evaluate, filled natively and run in Debian Chromium
// through playwright-core (tests/tabs/chromium/command_scripts.mjs) on fixture pages.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "missing_tool.h"
#include "tabs/tab_commands.h"
#include "temp_home.h"

namespace tessaran::tabs {
namespace {

// The targets the scenarios navigate to, each filled both ways.
constexpr const char* kTargets[] = {
    "https://www.tessaran.com/de/app/library",
    "https://www.tessaran.com/app/library",
    "https://www.tessaran.com/app//",
    "https://www.tessaran.com/application",
    "https://www.tessaran.com/app",
    "https://www.tessaran.com/de/app/projects?x=1",
};
constexpr const char* kCreations[] = {
    "https://www.tessaran.com/app/creation/abc%20def/",
    "https://www.tessaran.com/app/creation/xyz",
};

std::string run_scenario(const std::string& scenario, int& code) {
  tessaran::testing::TempHome home;
  nlohmann::json input = {{"navigate", nlohmann::json::object()}, {"creation", nlohmann::json::object()}};
  for (const char* target : kTargets) {
    auto url = Url::parse(target);
    EXPECT_TRUE(url);
    if (!url) continue;
    input["navigate"][std::string(target) + "|false"] = navigation_script(*url, false);
    input["navigate"][std::string(target) + "|true"] = navigation_script(*url, true);
  }
  for (const char* target : kCreations) input["creation"][target] = creation_script(nlohmann::json(target).dump());
  for (const auto& [name, script] : filled_command_scripts()) input["fixed"][name] = script;
  input["probe"] = probe_script(77);
  const auto path = home.root() / "scripts.json";
  std::ofstream(path) << input.dump();
  const std::string source = TESSARAN_SOURCE_DIR;
  const std::string command = "node '" + source + "/tests/tabs/chromium/command_scripts.mjs' '" + source +
                              "/frontend' '" + path.string() + "' " + scenario + " 2>&1";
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

class CommandScriptsInChromium : public ::testing::TestWithParam<const char*> {};

TEST_P(CommandScriptsInChromium, Scenario) {
  if (!std::filesystem::exists("/usr/bin/chromium") ||
      !std::filesystem::exists(std::string(TESSARAN_SOURCE_DIR) + "/frontend/node_modules/playwright-core")) {
    TESSARAN_SKIP_MISSING_TOOL("Chromium or playwright-core is not installed (scripts/bootstrap installs both)");
  }
  int code = 0;
  const std::string output = run_scenario(GetParam(), code);
  EXPECT_EQ(code, 0) << output;
}

INSTANTIATE_TEST_SUITE_P(Tabs, CommandScriptsInChromium,
                         ::testing::Values("navigation", "creation", "probe", "userMenu", "editKeys"));

}  // namespace
}  // namespace tessaran::tabs
