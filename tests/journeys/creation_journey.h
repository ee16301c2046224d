#pragma once

// Journeys that start on a creation page of the world: Home, a project, a folder's
// creation, as a user clicks there; and what the page's own requests tell of its user agent.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "world_journey.h"

namespace tessaran::journeys {

class CreationJourney : public WorldJourney {
 protected:
  // From the home page: the first project holding `folder`, then the creation named
  // `name` in it. The creation page's report once its native features are wired (the
  // media's download URL is known), or none (with a failure).
  std::optional<nlohmann::json> open_creation(Program& program, const std::string& folder, const std::string& name);

  // The user agent that the page's native requests must carry: the words of the creation
  // page's own user agent (the tab's webview, as the world saw it), without the product's
  // tokens, then "TessaranDesktop/<version>".
  std::string page_user_agent();

  // The user agents of the world's requests whose path starts with `prefix`.
  std::vector<std::string> user_agents_of(const std::string& prefix);
};

// Regular files in a folder, without partial downloads.
std::vector<std::filesystem::path> finished_files_in(const std::filesystem::path& folder);

}  // namespace tessaran::journeys
