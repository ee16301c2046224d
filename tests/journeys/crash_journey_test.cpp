// A crash, and the next start: the program crashes while signed in (a world build's
// test-only trigger: SIGUSR2 makes it write through a null pointer); its crash report
// waits in the profile, and the next start sends it to the world's envelope endpoint and
// comes up signed in as before.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "world_journey.h"

namespace tessaran::journeys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<fs::path> crash_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".envelope") files.push_back(entry.path());
  }
  return files;
}

// The crash events that reached the world.
std::vector<nlohmann::json> crash_events(const world::World& world) {
  std::vector<nlohmann::json> events;
  for (const auto& report : world.envelopes()) {
    for (const auto& item : report.items) {
      if (item.header.value("type", "") != "event") continue;
      auto event = nlohmann::json::parse(item.payload, nullptr, false);
      if (event.is_object() && event.value("level", "") == "fatal") events.push_back(std::move(event));
    }
  }
  return events;
}

class Crash : public WorldJourney {};

TEST_F(Crash, ACrashIsReportedToTheEnvelopeEndpointAtTheNextStart) {
  if (!start_world()) return;
  const fs::path outbox = desktop().state_home() / TESSARAN_APP_IDENTIFIER / "crash-reports";
  {
    Program& program = start_program_in_world();
    ASSERT_TRUE(sign_in(program));
    snap("before-the-crash");
    ASSERT_TRUE(program.signal(SIGUSR2));
    EXPECT_EQ(program.wait_for_exit(30s), 128 + SIGSEGV) << "the program did not end by its crash";
  }
  EXPECT_EQ(crash_files(outbox).size(), 1u) << "the crash left no report in " << outbox;
  EXPECT_TRUE(crash_events(world()).empty()) << "a crash report arrived before the next start";

  const long before = seq_of(world().page("home"));
  Program& again = start_program_in_world();
  EXPECT_TRUE(wait_for_signed_in_home(60s, before)) << "after the crash the program did not come back signed in";
  std::vector<nlohmann::json> events;
  ASSERT_TRUE(poll_until([&] { return !(events = crash_events(world())).empty(); }, 60s))
      << "the next start sent no crash report";
  ASSERT_EQ(events.size(), 1u);
  const auto& exception = events[0]["exception"]["values"][0];
  EXPECT_EQ(exception.value("type", ""), "SIGSEGV");
  EXPECT_EQ(exception["mechanism"].value("type", ""), "signalhandler");
  EXPECT_FALSE(events[0]["tags"].value("main_thread_phase", "").empty());
  EXPECT_TRUE(poll_until([&] { return crash_files(outbox).empty(); }, 30s)) << "the sent report stayed in the outbox";
  snap("next-start");
  EXPECT_EQ(again.stop(), 0);
}

}  // namespace
}  // namespace tessaran::journeys
