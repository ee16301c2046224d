// The updater plugin as the program registers it: the shell page reaches it through the
// shipped access lists, and the page's download channel is checked.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program_fixture.h"

namespace tessaran::app {
namespace {

using ::testing::HasSubstr;
using testing_support::HeadlessPlatform;
using testing_support::Program;

TEST(UpdaterPluginWiring, TheShellPageReachesTheUpdaterThroughTheShippedGrants) {
  Program program;
  bool checked = false;
  run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
    // No check ran: nothing to install, and nothing is fetched.
    auto install = desktop.call("main", "plugin:updater|download_and_install", {{"onEvent", "k1-1"}});
    EXPECT_FALSE(install.ok);
    EXPECT_THAT(install.json_text, HasSubstr("no update to install"));
    // The channel becomes part of an event name: only event-name characters pass.
    auto bad = desktop.call("main", "plugin:updater|download_and_install", {{"onEvent", "a b"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_THAT(bad.json_text, HasSubstr("onEvent"));
    auto location = desktop.call("main", "get_updater_install_location");
    EXPECT_TRUE(location.ok) << location.json_text;
    checked = true;
    app.exit(0);
  }));
  EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace tessaran::app
