#pragma once

// A journey against the stand-in world: a fresh world in the session's folder, the
// program pointed at it, and what the world's pages report they show.

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "journey.h"
#include "world.h"

namespace tessaran::journeys {

class WorldJourney : public Journey {
 protected:
  // A desktop session and a fresh world; false when either did not start.
  bool start_world(DesktopOptions options = {});
  world::World& world() { return *world_; }

  // The program of this profile, pointed at the world.
  Program& start_program_in_world(std::vector<std::string> args = {}, std::vector<std::string> extra_env = {});
  // The same from another executable (a copy of the program).
  Program& start_program_in_world_from(const std::filesystem::path& executable, std::vector<std::string> args = {},
                                       std::vector<std::string> extra_env = {});

  // The latest report of a page kind that satisfies `match`, polled until `limit`.
  std::optional<nlohmann::json> wait_for_page(const std::string& kind,
                                              const std::function<bool(const nlohmann::json&)>& match,
                                              std::chrono::milliseconds limit);
  // The home page, reported signed in after `after_seq` (a report the program made since).
  std::optional<nlohmann::json> wait_for_signed_in_home(std::chrono::milliseconds limit, long after_seq = -1);
  static long seq_of(const std::optional<nlohmann::json>& report);
  // The events (errors, warnings, crashes) that reached the world's envelope endpoint.
  std::vector<nlohmann::json> reported_events() const;
  // One line per event: its level, then its message or exception.
  static std::string describe_events(const std::vector<nlohmann::json>& events);

  // From the sign-in screen: presses "Log in with browser"; the world's browser command
  // completes the sign-in. True once the home page reports itself signed in. The first
  // sign-in of a profile shows the welcome tour and the getting-started checklist, which
  // a user puts away ("Skip for now", "Hide for now").
  bool sign_in(Program& program, bool first_of_profile = true);

  // The top bar's Sync button, "Add folder", the project ticked, "Sync": the project's
  // folder linked as a user links it.
  void link_project(Program& program, const std::string& project);

  // From the home page: its first project, then that project's first creation. The
  // creation page's report (its "download_url", its "media"); none, with a failure, when a
  // page never showed.
  std::optional<nlohmann::json> open_first_creation(Program& program);

  void TearDown() override;

  // The update prompt covers the tabs: only a journey about updates has the world offer one.
  bool world_offers_update = false;

 private:
  std::unique_ptr<world::World> world_;
};

}  // namespace tessaran::journeys
