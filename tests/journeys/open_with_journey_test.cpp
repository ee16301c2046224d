// A file given to the program at start, as `scripts/demo photo.png` or a file manager's
// "Open with" does: a picture is offered to the product (the chooser, then the tool page
// shows the very picture); a file it cannot open shows its refusal notice.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "world_journey.h"

namespace tessaran::journeys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Width and height from a PNG's header.
std::pair<int, int> png_size(const std::string& bytes) {
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16) |
           (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
  };
  if (bytes.size() < 24) return {0, 0};
  return {be32(16), be32(20)};
}

bool shows_text(const std::vector<Element>& shown, const std::string& text) {
  return std::any_of(shown.begin(), shown.end(), [&](const Element& e) {
    return e.name.find(text) != std::string::npos || e.text.find(text) != std::string::npos;
  });
}

class OpenWith : public WorldJourney {
 protected:
  // Signs in once and quits, so that the next start is a signed-in one.
  void sign_in_and_quit() {
    Program& first = start_program_in_world();
    ASSERT_TRUE(sign_in(first));
    ASSERT_EQ(first.stop(), 0);
  }
};

TEST_F(OpenWith, APictureGivenAtStartIsOfferedToThePage) {
  if (!start_world()) return;
  ASSERT_NO_FATAL_FAILURE(sign_in_and_quit());

  const fs::path photo = desktop().home() / "photo.png";
  fs::copy_file(world().info().dir / "seed-media" / "picture-2.png", photo);
  const auto [width, height] = png_size(read_text(photo));
  ASSERT_GT(width, 0);

  const long before = seq_of(world().page("tool"));
  Program& program = start_program_in_world({photo.string()});
  // The chooser first; then its own "Edit" (other buttons' names may hold the word).
  const std::string question = "How do you want to use it?";
  ASSERT_TRUE(program.wait_for([&](const Element& e) { return shows_text({e}, question); }, 60s))
      << "the picture was not offered:\n"
      << describe(program.elements());
  auto edit = program.wait_for([](const Element& e) { return e.role == "push button" && e.name == "Edit"; }, 10s);
  ASSERT_TRUE(edit) << "the chooser has no Edit:\n" << describe(program.elements());
  snap("chooser");
  press(*edit);

  // The tool page shows the picture itself, read through the program's local scheme.
  auto tool = wait_for_page(
      "tool",
      [&](const nlohmann::json& r) {
        return seq_of(r) > before && r.value("shows", nlohmann::json::object()).contains("media_loaded");
      },
      60s);
  snap("tool-page");
  ASSERT_TRUE(tool) << "the tool page never showed the picture: " << nlohmann::json(world().page_reports()).dump();
  const auto& shows = (*tool)["shows"];
  EXPECT_THAT(shows.value("media_url", ""), ::testing::StartsWith("tessaran-local://localhost/"));
  EXPECT_EQ(shows["media_loaded"].value("width", 0), width);
  EXPECT_EQ(shows["media_loaded"].value("height", 0), height);
  EXPECT_FALSE(shows.contains("media_error"));
  // The page never learns where the file lives.
  EXPECT_EQ((*tool).value("url", "").find(desktop().home().string()), std::string::npos);
}

TEST_F(OpenWith, AFileItCannotOpenShowsItsRefusal) {
  if (!start_world()) return;
  ASSERT_NO_FATAL_FAILURE(sign_in_and_quit());

  const fs::path notes = desktop().home() / "notes.txt";
  std::ofstream(notes) << "shopping list\n";
  Program& program = start_program_in_world({notes.string()});
  auto notice = program.wait_for(
      [](const Element& e) {
        return e.name.find("Couldn't open this file") != std::string::npos ||
               e.text.find("Couldn't open this file") != std::string::npos;
      },
      60s);
  snap("refusal");
  ASSERT_TRUE(notice) << "no refusal notice showed:\n" << describe(program.elements());
  const auto shown = program.elements();
  EXPECT_TRUE(shows_text(shown, "notes.txt")) << "the notice does not name the file";
  EXPECT_TRUE(shows_text(shown, "Tessaran opens JPG, PNG and WebP images, and MP4, MOV and WebM video."));
  EXPECT_FALSE(shows_text(shown, "How do you want to use it?")) << "a refused file was offered to the page";
}

}  // namespace
}  // namespace tessaran::journeys
