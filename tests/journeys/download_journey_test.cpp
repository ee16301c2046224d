// A download link in a product page: from Home to a project, to a creation, and its
// Download link; the file lands in the download folder with the mark of where it came
// from, and Recent Downloads in the menu lists it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include "world_journey.h"

namespace tessaran::journeys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string origin_mark(const fs::path& file) {
  char value[2048];
  const ssize_t size = getxattr(file.c_str(), "user.xdg.origin.url", value, sizeof value);
  return size > 0 ? std::string(value, static_cast<std::size_t>(size)) : std::string();
}

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_regular_file() && entry.path().extension() != ".part") files.push_back(entry.path());
  }
  return files;
}

class Download : public WorldJourney {};

TEST_F(Download, ALinkInAPageLandsInTheDownloadFolderWithItsOriginAndInRecentDownloads) {
  if (!start_world()) return;
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));

  // Home → the first project → its first creation.
  auto creation_page = open_first_creation(program);
  ASSERT_TRUE(creation_page);
  const std::string url = (*creation_page)["shows"]["download_url"].get<std::string>();
  const std::string media = (*creation_page)["shows"].value("media", "");

  auto link = program.wait_for("link", "Download", 30s);
  ASSERT_TRUE(link) << "the creation page shows no Download link";
  press(*link);
  // "Ask where to save each file" is on by default: the save dialog opens in the download folder.
  auto save = program.wait_for("push button", "Save", 30s);
  ASSERT_TRUE(save) << "no save dialog: " << describe(program.elements());
  snap("save-dialog");
  press(*save);

  std::vector<fs::path> landed;
  ASSERT_TRUE(poll_until([&] { return !(landed = files_in(desktop().downloads_dir())).empty(); }, 60s))
      << "nothing landed in " << desktop().downloads_dir();
  ASSERT_EQ(landed.size(), 1u);
  // A link to another host: the name is the link's (a page cannot name another origin's file).
  EXPECT_EQ(landed[0].filename().string(), url.substr(url.rfind('/') + 1));
  if (media == "image") {
    EXPECT_EQ(read_text(landed[0]).substr(0, 8), "\x89PNG\r\n\x1a\n") << "the file is not the picture the page offered";
  } else {
    EXPECT_GT(fs::file_size(landed[0]), 0u);
  }
  // The mark a downloaded file carries names the product's web origin.
  EXPECT_EQ(origin_mark(landed[0]), "https://" + std::string(world::kWebHost) + "/")
      << "the file carries no mark of where it came from";

  // File menu, Recent Downloads: the file is listed.
  auto menu = program.wait_for("push button", "Menu", 10s);
  ASSERT_TRUE(menu);
  press(*menu);
  auto file = program.wait_for_menu_entry("File", 10s);
  ASSERT_TRUE(file) << "the menu did not open";
  press(*file);
  auto recent = program.wait_for_menu_entry("Recent Downloads", 10s);
  ASSERT_TRUE(recent) << "the menu has no Recent Downloads";
  press(*recent);
  EXPECT_TRUE(program.wait_for_menu_entry(landed[0].filename().string(), 10s))
      << "Recent Downloads does not list " << landed[0].filename() << ": " << describe(program.elements());
  snap("recent-downloads");
  screen().key("Escape");
  screen().key("Escape");
}

}  // namespace
}  // namespace tessaran::journeys
