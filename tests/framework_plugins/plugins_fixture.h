#pragma once

// The framework's plugins on the headless desktop, behind the framework tests' small
// access table: a test grants exactly the commands it calls.

#include <string>
#include <vector>

#include "../framework/framework_fixture.h"
#include "framework/plugins/plugins.h"

namespace tessaran::framework::testing {

class PluginsTest : public FrameworkTest {
 protected:
  void build_plugins(const std::function<void(AppBuilder&)>& customise = {}) {
    build([&](AppBuilder& builder) {
      builder.plugin(plugins::autostart({"--hidden"}))
          .plugin(plugins::notification())
          .plugin(plugins::opener())
          .plugin(plugins::process([this]() -> Result<void> {
            ++relaunches;
            return {};
          }))
          .plugin(plugins::dialog())
          .plugin(plugins::core_commands({.name = "Tessaran", .version = "1.5.0", .identifier = "com.example.test"}));
      if (customise) customise(builder);
    });
  }

  // Grants `command` to `label` (local pages) and calls it from there.
  platform::IpcAnswer granted_call(const std::string& label, const std::string& command,
                                   const Json& payload = Json::object()) {
    access->grant(command, label);
    return desktop.call(label, command, payload);
  }

  int relaunches = 0;
};

}  // namespace tessaran::framework::testing
