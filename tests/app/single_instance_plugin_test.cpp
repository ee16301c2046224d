// The single-instance plugin around a restart: the ending instance lets go of the lock
// before the new process is started, so the new start does not hand itself over to it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "../framework/framework_fixture.h"
#include "app/single_instance_plugin.h"
#include "framework/plugins/plugins.h"

namespace tessaran::app {
namespace {

class SingleInstancePluginTest : public framework::testing::FrameworkTest {};

TEST_F(SingleInstancePluginTest, RestartReleasesTheInstanceBeforeTheNewProcessStarts) {
  std::optional<bool> released_at_relaunch;
  build([&](framework::AppBuilder& builder) {
    builder.plugin(std::make_unique<SingleInstancePlugin>(std::vector<std::string>{"tessaran"}, "/"));
    builder.plugin(framework::plugins::process([&]() -> Result<void> {
      released_at_relaunch = desktop.single_instance_released();
      return {};
    }));
  });
  open_window("main");
  EXPECT_FALSE(desktop.single_instance_released());
  access->grant("plugin:process|restart", "main");
  ASSERT_TRUE(desktop.call("main", "plugin:process|restart").ok);
  ASSERT_TRUE(released_at_relaunch.has_value());
  EXPECT_TRUE(*released_at_relaunch);
}

}  // namespace
}  // namespace tessaran::app
