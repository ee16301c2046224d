/*
 * Walks the product as a user would, from the home page through a project to one creation, and
 * reads back what the world recorded of the requests made on the way. The walk takes names from
 * the world's state, presses links in the program's window and waits for the pages' own reports.
 * The user agent helpers read the request log instead, so a creation page must have been opened
 * before the expected agent can be built from it.
 */
#include "creation_journey.h"

#include <sstream>

namespace tessaran::journeys {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Uses EXPECT with an early return because ASSERT cannot be used in a function that returns a
// value; callers must check for an empty result.
std::optional<nlohmann::json> CreationJourney::open_creation(Program& program, const std::string& folder,
                                                             const std::string& name) {
  const auto tree = world().state()["tree"];
  std::string project_reference;
  // A folder names its project by reference only, so a second pass finds the node with that
  // reference and takes the name its link shows.
  for (const auto& node : tree) {
    if (node.value("name", "") == folder) project_reference = node.value("project", "");
  }
  std::string project_name;
  for (const auto& node : tree) {
    if (node.value("reference", "") == project_reference) project_name = node.value("name", "");
  }
  EXPECT_FALSE(project_name.empty()) << "the world has no project with a folder " << folder;
  if (project_name.empty()) return std::nullopt;

  auto project = program.wait_for("link", project_name, 30s);
  EXPECT_TRUE(project) << "the home page shows no link to " << project_name << ":\n" << describe(program.elements());
  if (!project) return std::nullopt;
  press(*project);
  // Waits for the project page to report this project, so the creation's link is not looked for
  // while another page still shows.
  auto project_page = wait_for_page(
      "project", [&](const nlohmann::json& r) { return r["shows"].value("project", "") == project_name; }, 30s);
  EXPECT_TRUE(project_page) << "the project page never reported";
  if (!project_page) return std::nullopt;
  auto creation = program.wait_for("link", name, 30s);
  EXPECT_TRUE(creation) << "the project page shows no link to " << name << ":\n" << describe(program.elements());
  if (!creation) return std::nullopt;
  press(*creation);
  auto page = wait_for_page(
      "creation",
      [&](const nlohmann::json& r) {
        // A report without "shows" becomes an empty object and simply does not match. For a video,
        // export_available need only be present: a value of false also ends the wait.
        const auto shows = r.value("shows", nlohmann::json::object());
        // A video's page has wired its native features once it says whether export is there.
        return shows.value("name", "") == name && shows.contains("media_download_url") &&
               (shows.value("media", "") != "video" || shows.contains("export_available"));
      },
      30s);
  EXPECT_TRUE(page) << "the creation page of " << name << " never reported its media";
  return page;
}

std::string CreationJourney::page_user_agent() {
  std::string page_agent;
  // Each match overwrites the one before, so the latest creation page request counts.
  for (const auto& request : world().product().requests()) {
    if (request.path.starts_with("/app/creation/")) page_agent = request.header("User-Agent").value_or("");
  }
  std::istringstream words(page_agent);
  std::string word;
  std::string out;
  while (words >> word) {
    // Whole words are compared: "A/1 TessaranDesktopShell TessaranDesktop/2" leaves "A/1 ", to
    // which the current version's token is added.
    if (word == "TessaranDesktop" || word == "TessaranDesktopShell" || word.starts_with("TessaranDesktop/")) continue;
    out += word + " ";
  }
  return out + "TessaranDesktop/" + TESSARAN_APP_VERSION;
}

std::vector<std::string> CreationJourney::user_agents_of(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& request : world().product().requests()) {
    // A request without the header adds an empty string, so the result has one entry for each
    // matching request, in the log's order.
    if (request.path.starts_with(prefix)) out.push_back(request.header("User-Agent").value_or(""));
  }
  return out;
}

std::vector<fs::path> finished_files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  // With the error code, a folder that does not exist yet gives an empty list instead of an
  // exception. The order of the files is unspecified.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_regular_file() && entry.path().extension() != ".part") files.push_back(entry.path());
  }
  return files;
}

}  // namespace tessaran::journeys
