#include "missing_tool.h"
#include "platform/gtk/gtk_secret_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "dbus_fixture.h"
#include "session/vault_crypto.h"
#include "temp_home.h"

namespace tessaran::platform::gtk {
namespace {

using testing_support::DbusDaemon;

// With no Secret Service on the bus (or no bus at all), the vault key degrades to the
// 0600 key file instead of failing or waiting.
TEST(SecretStore, WithoutAServiceTheVaultKeyFallsBackToTheKeyFile) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string previous = saved ? saved : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(secret_service_lookup("com.example.Test", "k").error(), "no D-Bus session bus");

  auto& bus = DbusDaemon::session();
  if (bus.address().empty()) TESSARAN_SKIP_MISSING_TOOL("dbus-daemon cannot run here");
  bus.use();
  auto lookup = secret_service_lookup("com.example.Test", "k");
  ASSERT_FALSE(lookup);  // the bus answers that nobody provides the service
  EXPECT_FALSE(secret_service_store("com.example.Test", "k", "label", "secret"));

  tessaran::testing::TempDir dir;
  const auto key_file = dir.path() / "vault.key";
  session::install_secret_service({secret_service_lookup, secret_service_store});
  session::install_vault_key_stores(session::secret_service_key_store(),
                                    std::make_shared<session::KeyFileStore>(key_file));
  auto sealed = session::seal_vault_bytes("plain");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_TRUE(std::filesystem::exists(key_file));
  EXPECT_EQ(session::open_vault_bytes(*sealed).value_or(""), "plain");
  session::install_vault_key_stores(nullptr, nullptr);
  if (!previous.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", previous.c_str(), 1);
}

}  // namespace
}  // namespace tessaran::platform::gtk
