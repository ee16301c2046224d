// The ways the program ends on its own: each runs the whole program in a child
// (a death test) and reads what the child left behind: exit code, standard error,
// shell log and crash envelopes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "app/runtime_check.h"
#include "program_fixture.h"

namespace tessaran::app {
namespace {

using ::testing::HasSubstr;
using testing_support::HeadlessPlatform;
using testing_support::Op;
using testing_support::Program;

// Setup never finishes on these paths; reaching the hook is a failure of its own.
auto never(const char* what) {
  return [what](framework::App&, HeadlessPlatform&) {
    std::fprintf(stderr, "unexpected: %s\n", what);
    std::_Exit(77);
  };
}

std::vector<nlohmann::json> panics(const Program& program) {
  std::vector<nlohmann::json> out;
  for (const auto& envelope : program.envelopes()) {
    if (envelope.event.contains("exception")) out.push_back(envelope.event);
  }
  return out;
}

TEST(FatalPaths, APluginThatFailsToStartIsAPanicNamingIt) {
  Program program;
  program.prepare = [](HeadlessPlatform& desktop) {
    desktop.fail_operation(Op::SystemAcquireSingleInstance, "lock file busy");
  };
  EXPECT_EXIT(run_app(program.options({}, never("setup ran"))), ::testing::ExitedWithCode(101),
              "error while building Tessaran Desktop: failed to initialize plugin "
              "`single-instance`: lock file busy");
  auto reported = panics(program);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]["exception"]["values"][0]["value"],
            "error while building Tessaran Desktop: failed to initialize plugin `single-instance`: "
            "lock file busy");
  EXPECT_EQ(reported[0]["tags"]["main_thread_phase"], "starting");
}

TEST(FatalPaths, AContextThatCannotBeBuiltEndsWithCode101AndOneLine) {
  Program program;
  auto options = program.options({}, never("setup ran"));
  options.make_context = []() -> Result<config::ApplicationContext> {
    return fail("version text `1.05.0` is not a semantic version");
  };
  EXPECT_EXIT(run_app(std::move(options)), ::testing::ExitedWithCode(101),
              "the generated application context panicked during its creation");
  auto reported = panics(program);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]["threads"]["values"][0]["name"], "context-creation");
  EXPECT_THAT(reported[0]["exception"]["values"][0]["value"].get<std::string>(), HasSubstr("1.05.0"));
}

TEST(FatalPaths, AMissingWebEngineShowsTheDialogAndEndsWithCode1WithoutAPanic) {
  Program program;
  program.prepare = [](HeadlessPlatform& desktop) {
    desktop.fail_operation(Op::WindowCreate, "Could not find the webview runtime: libwebkit2gtk-4.1.so.0 is missing");
  };
  EXPECT_EXIT(run_app(program.options({}, never("setup finished"))), ::testing::ExitedWithCode(1), "");
  EXPECT_TRUE(panics(program).empty());
  EXPECT_THAT(program.log_text(), HasSubstr("Webview runtime is not installed; exiting without panic"));
  int recorded = 0;
  for (const auto& envelope : program.envelopes()) {
    if (envelope.event["tags"].value("shell.operation", "") != "webview.runtime-missing") continue;
    ++recorded;
    EXPECT_EQ(envelope.event["tags"]["main_thread_phase"], "create-main-window");
  }
  EXPECT_EQ(recorded, 1);
}

TEST(FatalPaths, ABuildErrorNamingTheMissingWebEngineShowsTheDialogInsteadOfAPanic) {
  Program program;
  program.prepare = [](HeadlessPlatform& desktop) {
    desktop.fail_operation(Op::SystemAcquireSingleInstance, "Could not find the webview runtime");
  };
  EXPECT_EXIT(run_app(program.options({}, never("setup ran"))), ::testing::ExitedWithCode(1), "");
  EXPECT_TRUE(panics(program).empty());
  EXPECT_THAT(program.log_text(), HasSubstr("Webview runtime is not installed; exiting without panic"));
}

TEST(FatalPaths, AnotherMainWindowErrorEndsSetupWithAPanic) {
  Program program;
  program.prepare = [](HeadlessPlatform& desktop) { desktop.fail_operation(Op::WindowCreate, "out of X resources"); };
  EXPECT_EXIT(run_app(program.options({}, never("setup finished"))), ::testing::ExitedWithCode(101),
              "out of X resources");
  auto reported = panics(program);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]["tags"]["main_thread_phase"], "create-main-window");
}

TEST(FatalPaths, SigtermIsTheEndOfTheSession) {
  Program program;
  auto options = program.options({}, [](framework::App&, HeadlessPlatform&) { std::raise(SIGTERM); });
  options.watch_session_end = true;
  EXPECT_EXIT(run_app(std::move(options)), ::testing::ExitedWithCode(0), "");
  const std::string log = program.log_text();
  EXPECT_THAT(log, HasSubstr("run: exiting (pid="));
  EXPECT_THAT(log, HasSubstr("run: SIGTERM ended the session; exiting before the event loop can dispatch into a "
                             "destroyed desktop (pid="));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Windows")));
}

TEST(FatalPaths, ASecondStartHandsOverAndEndsWithCode0) {
  Program program;
  program.prepare = [](HeadlessPlatform& desktop) { desktop.set_single_instance_primary(false); };
  EXPECT_EXIT(run_app(program.options({"--hidden"}, never("setup ran"))), ::testing::ExitedWithCode(0), "");
  EXPECT_THAT(program.log_text(), HasSubstr("single-instance: handed this start over to the running instance"));
  EXPECT_THAT(program.log_text(), ::testing::Not(HasSubstr("setup-start")));
}

}  // namespace
}  // namespace tessaran::app
