// First start: the sign-in screen, "Log in with browser", the world's sign-in page
// completes the loopback callback, and the home tab shows the world's home page, signed
// in. After a restart the program is still signed in: the session vault's key is in the
// Secret Service when there is one, and in the key file when there is none. Neither start
// sends an error report.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "world_journey.h"

namespace tessaran::journeys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SignIn : public WorldJourney {
 protected:
  fs::path key_file() { return desktop().config_home() / TESSARAN_APP_IDENTIFIER / "tessaran-session.key"; }
  std::string vault_key_in_secret_service() {
    auto found = desktop().run({"/usr/bin/secret-tool", "lookup", "item", "session-vault-key"});
    return found.status == 0 ? found.out : std::string();
  }

  // Signs in on a fresh profile, restarts, and checks that the home page comes back
  // signed in without the sign-in screen.
  void sign_in_and_restart() {
    {
      Program& first = start_program_in_world();
      ASSERT_TRUE(sign_in(first));
      auto home_tab = first.wait_for("page tab", "Home", 30s);
      EXPECT_TRUE(home_tab) << "no Home tab in the tab strip:\n" << describe(first.elements());
      EXPECT_TRUE(first.gone("push button", "Log in with browser", 10s)) << "the sign-in screen stayed";
      snap("signed-in");
      EXPECT_EQ(first.stop(), 0);
    }
    const long before = seq_of(world().page("home"));
    Program& second = start_program_in_world();
    auto home = wait_for_signed_in_home(60s, before);
    ASSERT_TRUE(home) << "after a restart the home page never reported itself signed in";
    EXPECT_TRUE(second.wait_for("page tab", "Home", 30s)) << "no Home tab after the restart:\n"
                                                          << describe(second.elements());
    const auto shown = second.elements();
    for (const auto& element : shown) {
      EXPECT_FALSE(element.role == "push button" && element.name == "Log in with browser")
          << "the sign-in screen came back after a restart";
    }
    snap("restarted");
    EXPECT_EQ(second.stop(), 0);
    // A plain sign-in and restart is nothing to report: no error reached the crash service.
    const auto events = reported_events();
    EXPECT_TRUE(events.empty()) << "reported to the crash service:\n" << describe_events(events);
  }
};

TEST_F(SignIn, SignsInThroughThePageAndStaysSignedInWithTheKeyInTheSecretService) {
  if (!start_world({.secret_service = true})) return;
  sign_in_and_restart();
  EXPECT_FALSE(vault_key_in_secret_service().empty()) << "secret-tool finds no vault key";
  EXPECT_FALSE(fs::exists(key_file())) << "the vault key was written to a file although a Secret Service runs";
}

TEST_F(SignIn, WithoutASecretServiceTheKeyFileKeepsTheSession) {
  if (!start_world()) return;
  sign_in_and_restart();
  EXPECT_FALSE(desktop().bus_name_owned("org.freedesktop.secrets"));
  EXPECT_TRUE(fs::exists(key_file())) << "no vault key file";
}

}  // namespace
}  // namespace tessaran::journeys
