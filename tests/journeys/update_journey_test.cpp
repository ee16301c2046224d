// An offered update, installed: the user runs a copy of the program unpacked in their
// home, the world's update endpoint offers the next version, "Update now" downloads it,
// checks its signature, puts it in place of the copy and starts it again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "world_journey.h"

namespace tessaran::journeys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string sha256_of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

class Update : public WorldJourney {};

TEST_F(Update, AnOfferedUpdateDownloadsVerifiesAndReplacesTheUsersOwnCopy) {
  world_offers_update = true;
  if (!start_world()) return;
  // The package the world offers, as its manifest names it.
  const fs::path update_dir = fs::path(TESSARAN_WORLD_ASSETS_DIR) / "update";
  const auto manifest = nlohmann::json::parse(read_text(update_dir / "latest.json"), nullptr, false);
  ASSERT_TRUE(manifest.is_object()) << "the world's update has no manifest";
  const std::string url = manifest["platforms"]["linux-x86_64"].value("url", "");
  const std::string offered = sha256_of(read_text(update_dir / url.substr(url.rfind('/') + 1)));

  // The user's own copy, where an unpacked download lives.
  const fs::path copy = desktop().home() / "Applications" / "Tessaran" / "tessaran-desktop";
  fs::create_directories(copy.parent_path());
  fs::copy_file(TESSARAN_DESKTOP_PROGRAM, copy);
  ASSERT_NE(sha256_of(read_text(copy)), offered);

  Program& program = start_program_in_world_from(copy);
  ASSERT_TRUE(sign_in(program));
  auto update_now = program.wait_for("push button", "Update now", 60s);
  ASSERT_TRUE(update_now) << "the offered update showed no prompt:\n" << describe(program.elements());
  EXPECT_TRUE(program.wait_for([](const Element& e) { return e.name.find("1.6.0") != std::string::npos; }, 10s))
      << "the prompt does not name the offered version:\n"
      << describe(program.elements());
  snap("update-offered");
  const long before = seq_of(world().page("home"));
  press(*update_now);

  // The program ends to start again as the new version.
  ASSERT_TRUE(program.wait_for_exit(120s)) << "the program did not restart after the update:\n"
                                           << describe(program.elements());
  EXPECT_EQ(program.exit_code(), 0);
  EXPECT_EQ(sha256_of(read_text(copy)), offered) << "the copy is not the offered package";
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_THAT(program.log(),
              ::testing::AllOf(::testing::HasSubstr("signature verified"), ::testing::HasSubstr("updater: replaced")));

  std::vector<pid_t> restarted;
  EXPECT_TRUE(poll_until([&] { return !(restarted = desktop().processes_running(copy)).empty(); }, 30s))
      << "the updated copy was not started";
  EXPECT_TRUE(wait_for_signed_in_home(60s, before)) << "the updated program did not come back signed in";
  snap("restarted");
  for (pid_t pid : restarted) EXPECT_TRUE(desktop().end_process(pid, 30s));
}

}  // namespace
}  // namespace tessaran::journeys
