// Web events sent by the tabs' page scripts in Debian Chromium classify on the shell
// side to the same name and payload (tests/bridge/chromium/round_trip.mjs).

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "bridge/classify.h"
#include "missing_tool.h"
#include "tabs/bridge_token.h"
#include "tabs/page_scripts.h"
#include "temp_home.h"

namespace tessaran::bridge {
namespace {

using json = nlohmann::ordered_json;

// Feeds a fixed set of named payloads to a Node script and judges the URLs it prints. The test
// writes the page scripts and the payloads to one JSON file, runs the script through a pipe, then
// reads its output as one JSON string per line. Each string is parsed as a URL and classified, and
// the results are filed by event name, so the checks at the end do not depend on the order of the
// lines.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(RoundTripInChromium, WebEventsKeepTheirNameAndPayload) {
  const std::string source = TESSARAN_SOURCE_DIR;
  if (!std::filesystem::exists("/usr/bin/chromium") ||
      !std::filesystem::exists(source + "/frontend/node_modules/playwright-core")) {
    TESSARAN_SKIP_MISSING_TOOL("Chromium or playwright-core is not installed (scripts/bootstrap installs both)");
  }
  auto scripts = tabs::tab_page_scripts({.locale = "en_US", .theme = "dark", .label = "tab-x", .current_work = {}});
  ASSERT_TRUE(scripts);
  // A JSON string of exactly n bytes of UTF-8 ("é" is two bytes).
  auto string_of_bytes = [](std::size_t n) {
    std::string text;
    // Two bytes are held back for the quotes that dump() adds. For n = 16384 the loop runs 8191
    // times, giving 16382 bytes of text and 16384 with the quotes; the count is exact for even n.
    for (std::size_t i = 0; i + 2 < n; i += 2) text += "é";
    return text;
  };
  json corpus = json::array({
      {{"name", "unicode"}, {"payload", {{"text", "Grüße 😀 日本"}, {"z", 1}, {"a", 2}}}},
      {{"name", "reserved-characters"}, {"payload", "a+b %41 & c=d ?#/"}},
      {{"name", "plain-null"}, {"payload", nullptr}},
      {{"name", "numbers"}, {"payload", json::array({0, -1.5, 1e21, true})}},
      {{"name", "edge16384"}, {"payload", string_of_bytes(16384)}},
  });
  ASSERT_EQ(corpus[4]["payload"].dump().size(), 16384u);
  json raw =
      json::array({{{"name", "depth128"}, {"text", nested(128)}}, {{"name", "depth129"}, {"text", nested(129)}}});

  tessaran::testing::TempHome home;
  const auto input = home.root() / "input.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // node opens the file.
  std::ofstream(input) << json{{"scripts", *scripts}, {"corpus", corpus}, {"raw", raw}}.dump();
  const std::string command = "node '" + source + "/tests/bridge/chromium/round_trip.mjs' '" + source + "/frontend' '" +
                              input.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[65536];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // The pipe is read to its end before pclose waits for node; stderr shares the pipe, so a failed
  // run shows its own error text here.
  ASSERT_EQ(::pclose(pipe), 0) << output;

  std::map<std::string, std::string> seen;  // name -> payload as compact JSON
  std::map<std::string, std::string> kinds;
  std::istringstream lines(output);
  std::string line;
  const TabUrlContext context{*Url::parse("https://www.tessaran.com/app/x"), tabs::bridge_token(), false};
  int count = 0;
  while (std::getline(lines, line)) {
    // With exceptions off, a line that is not JSON comes back as a discarded value, which is no
    // string, so the next check reports it with its text.
    auto text = json::parse(line, nullptr, false);
    ASSERT_TRUE(text.is_string()) << line.substr(0, 200);
    auto url = Url::parse(text.get<std::string>());
    ASSERT_TRUE(url);
    ++count;
    auto classified = classify_tab_url(*url, context);
    std::string name;
    for (const auto& [key, value] : url->query_pairs()) {
      if (key == "name") name = value;
    }
    kinds[name] = std::string(tab_url_kind_name(classified.kind));
    if (auto* event = std::get_if<WebEvent>(&classified.kind)) seen[event->name] = event->payload.dump();
  }
  for (const auto& item : corpus) {
    const auto name = item["name"].get<std::string>();
    ASSERT_TRUE(seen.count(name)) << name << " " << kinds[name];
    EXPECT_EQ(seen[name], item["payload"].dump()) << name;
  }
  EXPECT_EQ(seen["depth128"], nested(128));
  // 129 levels: the page may send it, the shell never takes it as a web event.
  EXPECT_FALSE(seen.count("depth129"));
  // The five corpus entries and depth128 make six; depth129 may or may not add a seventh.
  EXPECT_GE(count, 6);
}

}  // namespace
}  // namespace tessaran::bridge
