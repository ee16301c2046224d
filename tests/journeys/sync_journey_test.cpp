// Two-way sync as a user sets it up: the top bar's Sync button, "Add folder", a project,
// "Sync". The project's files arrive with their bytes; a picture saved into the folder
// reaches the world; pause and resume show in the Sync pane and in the tray; files moved,
// renamed and deleted in the project elsewhere follow in the folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "synced_files.h"
#include "tray.h"
#include "world_journey.h"

namespace tessaran::journeys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> paths_with(const std::map<std::string, std::string>& files, const std::string& bytes) {
  std::vector<std::string> out;
  for (const auto& [path, content] : files) {
    if (content == bytes) out.push_back(path);
  }
  return out;
}

// The files in the trash folders below `root`, by path relative to it, with their bytes.
std::map<std::string, std::string> trashed_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string path = fs::relative(it->path(), root).string();
    if (path.find(std::string(kTrash) + "/") != std::string::npos) out[path] = read_text(it->path());
  }
  return out;
}

class Sync : public WorldJourney {};

TEST_F(Sync, BothWaysThenPauseAndResumeInThePaneAndTheTray) {
  if (!start_world()) return;
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));
  std::vector<std::string> tray;
  ASSERT_TRUE(wait_for_tray_line(desktop(), program.pid(), "Sync — No folders yet", tray))
      << ::testing::PrintToString(tray);

  // The project's files as the world keeps them.
  std::map<std::string, std::string> remote;  // name -> bytes
  for (const auto& file : world().product().all_files()) {
    const std::string identifier = file["creation"].value("identifier", "");
    const std::string name = file.value("name", "");
    if (name == "Logo") continue;  // the other project's
    auto bytes = world().product().creation_content(identifier);
    ASSERT_TRUE(bytes);
    remote[name] = *bytes;
  }
  ASSERT_EQ(remote.size(), 5u);

  ASSERT_NO_FATAL_FAILURE(link_project(program, "Demo project"));

  // Every file of the project arrives with its bytes.
  const fs::path folder = desktop().home() / "Tessaran" / "Demo project";
  std::map<std::string, std::string> local;
  const bool arrived = poll_until(
      [&] {
        local = files_below(folder);
        return std::all_of(remote.begin(), remote.end(),
                           [&](const auto& entry) { return path_with(local, entry.second).has_value(); });
      },
      120s);
  snap("synced");
  ASSERT_TRUE(arrived) << "not every file arrived in " << folder
                       << "; there: " << ::testing::PrintToString(names_of(local));
  EXPECT_TRUE(wait_for_tray_line(desktop(), program.pid(), "Sync — Up to date", tray))
      << ::testing::PrintToString(tray);
  EXPECT_TRUE(program.wait_for([](const Element& e) { return e.name == "Up to date" || e.text == "Up to date"; }, 60s))
      << "the Sync pane does not show the folder up to date:\n"
      << describe(program.elements());

  // A picture saved into the folder reaches the world.
  const std::string mine = read_text(world().info().dir / "seed-media" / "avatar.png");
  ASSERT_FALSE(mine.empty());
  {
    const fs::path partial = folder / ".mine.png.tmp";
    std::ofstream(partial, std::ios::binary) << mine;
    fs::rename(partial, folder / "Mine.png");
  }
  EXPECT_TRUE(poll_until(
      [&] {
        auto uploads = world().uploads();
        return std::any_of(uploads.begin(), uploads.end(), [&](const nlohmann::json& u) {
          return u.value("size", 0) == static_cast<int>(mine.size());
        });
      },
      120s))
      << "the saved picture never reached the world: " << nlohmann::json(world().uploads()).dump();

  // Pause and resume, in the pane and in the tray.
  auto pause = program.wait_for("push button", "Pause", 30s);
  ASSERT_TRUE(pause);
  press(*pause);
  EXPECT_TRUE(program.wait_for([](const Element& e) { return e.name == "Paused" || e.text == "Paused"; }, 30s))
      << "the pane does not show the folder paused";
  EXPECT_TRUE(wait_for_tray_line(desktop(), program.pid(), "Sync — All paused", tray))
      << ::testing::PrintToString(tray);
  snap("paused");
  auto resume = program.wait_for("push button", "Resume", 30s);
  ASSERT_TRUE(resume);
  press(*resume);
  EXPECT_TRUE(wait_for_tray_line(desktop(), program.pid(), "Sync — Up to date", tray))
      << ::testing::PrintToString(tray);
  EXPECT_TRUE(program.wait_for([](const Element& e) { return e.name == "Up to date" || e.text == "Up to date"; }, 60s));
  snap("resumed");

  // Elsewhere, one picture moves to Archive, one is renamed and one is deleted. The
  // product's pages tell the program which folders changed, and the folder is checked again
  // at once: the moved picture arrives in Archive long before the next regular check.
  std::map<std::string, std::string> identifiers;  // name -> creation
  for (const auto& file : world().product().all_files()) {
    identifiers[file.value("name", "")] = file["creation"].value("identifier", "");
  }
  local = files_below(folder);
  const auto moved_from = path_with(local, remote["Sunset 1"]);
  const auto renamed_at = path_with(local, remote["Sunset 2"]);
  const auto deleted_at = path_with(local, remote["Sunset 3"]);
  ASSERT_TRUE(moved_from && renamed_at && deleted_at) << ::testing::PrintToString(names_of(local));
  ASSERT_TRUE(world().move_remote(identifiers["Sunset 1"], "F-archive"));
  ASSERT_TRUE(world().rename_remote(identifiers["Sunset 2"], "Evening"));
  ASSERT_TRUE(world().delete_remote(identifiers["Sunset 3"]));
  const auto moved_in_archive = [&] {
    local = files_below(folder);
    const auto copies = paths_with(local, remote["Sunset 1"]);
    return std::any_of(copies.begin(), copies.end(), [](const std::string& p) { return p.starts_with("Archive/"); });
  };
  EXPECT_TRUE(poll_until(moved_in_archive, 180s))
      << "the picture moved elsewhere never arrived in Archive; there: " << ::testing::PrintToString(names_of(local));
  snap("moved-in");

  // A file that left the project goes to the trash once a second check confirms it gone:
  // the user's "Sync now" asks for that check.
  auto sync_now = program.wait_for("push button", "Sync now", 30s);
  ASSERT_TRUE(sync_now) << "the folder's row has no Sync now:\n" << describe(program.elements());
  press(*sync_now);
  std::map<std::string, std::string> trash;
  const bool confirmed = poll_until(
      [&] {
        local = files_below(folder);
        trash = trashed_below(folder);
        return !local.contains(*moved_from) && !local.contains(*deleted_at) &&
               path_with(trash, remote["Sunset 1"]).has_value() && path_with(trash, remote["Sunset 3"]).has_value();
      },
      180s);
  snap("confirmed");
  EXPECT_TRUE(confirmed) << "the moved and the deleted picture did not go to the trash; folder: "
                         << ::testing::PrintToString(names_of(local))
                         << "; trash: " << ::testing::PrintToString(names_of(trash));
  EXPECT_THAT(paths_with(local, remote["Sunset 1"]), ::testing::ElementsAre(::testing::StartsWith("Archive/")));
  EXPECT_THAT(paths_with(local, remote["Sunset 3"]), ::testing::IsEmpty());
  // The renamed picture keeps the name it was synced with (local names are the folder's
  // own, made when a file first arrives): it stays, once, with its bytes.
  EXPECT_THAT(paths_with(local, remote["Sunset 2"]), ::testing::ElementsAre(*renamed_at));
  EXPECT_FALSE(path_with(trash, remote["Sunset 2"]));
}

// A project whose server names a sub-folder like the cleaned name of a file, and gives that
// file an identifier that climbs out of the sub-folder to a user's download in progress
// beside the synced folder: the answer is refused, the other files sync, and nothing outside
// the synced folder changes.
TEST_F(Sync, AHostileServerNeverReachesPastTheSyncedFolder) {
  if (!start_world()) return;
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));

  const std::string trap = "q_.._.._outside_victim.png.q";
  const std::string picture = read_text(world().info().dir / "seed-media" / "picture-1.png");
  ASSERT_FALSE(picture.empty());
  auto& product = world().product();
  product.add_project("P-hostile", "Hostile project");
  product.add_folder("F-trap", trap, "P-hostile");
  product.add_file("P-hostile",
                   {.name = "victim", .content = "the server's bytes", .identifier = "q/../../outside/victim"});
  product.add_file("F-trap", {.name = "Fine", .content = picture});

  const fs::path synced = desktop().home() / "Tessaran";
  fs::create_directories(synced / "outside");
  std::ofstream(synced / "outside" / "victim.part", std::ios::binary) << "a browser's download in progress";
  const auto outside_of_link = [&] {
    std::map<std::string, std::string> out;
    for (const auto& [path, bytes] : files_below(synced)) {
      if (!path.starts_with("Hostile project/")) out[path] = bytes;
    }
    // files_below leaves partial files out: the planted one counts here.
    out["outside/victim.part"] = read_text(synced / "outside" / "victim.part");
    return out;
  };
  const auto before = outside_of_link();

  ASSERT_NO_FATAL_FAILURE(link_project(program, "Hostile project"));

  // The honest file of the sub-folder arrives, and the pass over the project ends.
  const fs::path folder = synced / "Hostile project";
  std::map<std::string, std::string> local;
  const bool arrived = poll_until(
      [&] {
        local = files_below(folder);
        const auto at = path_with(local, picture);
        return at && at->starts_with(trap + "/");
      },
      120s);
  snap("hostile-synced");
  ASSERT_TRUE(arrived) << "the sub-folder's file never arrived; there: " << ::testing::PrintToString(names_of(local));
  std::vector<std::string> tray;
  const bool settled = poll_until(
      [&] {
        tray = tray_menu_labels(desktop(), program.pid());
        return std::any_of(tray.begin(), tray.end(), [](const std::string& line) {
          return line == "Sync — Up to date" || line == "Sync — 1 folder needs attention";
        });
      },
      120s);
  EXPECT_TRUE(settled) << ::testing::PrintToString(tray);

  EXPECT_EQ(outside_of_link(), before) << "a file outside the synced folder changed";
  local = files_below(folder);
  EXPECT_FALSE(path_with(local, "the server's bytes")) << ::testing::PrintToString(names_of(local));
  for (const auto& request : product.requests()) {
    EXPECT_EQ(request.target.find("outside"), std::string::npos) << "the program asked for " << request.target;
  }
}

}  // namespace
}  // namespace tessaran::journeys
