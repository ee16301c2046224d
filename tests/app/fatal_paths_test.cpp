// The ways the program ends on its own: each runs the whole program in a child
// (a death test) and reads what the child left behind: exit code, standard error,
// shell log and crash envelopes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>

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

constexpr const char* kSharedHome = "TESSARAN_FATAL_PATHS_HOME";

// Each child runs this program anew for its one case (the "threadsafe" style), not as a fork of
// a process whose other cases left threads running, which ThreadSanitizer refuses. The child
// finds its parent's home by the variable the parent set before it started the child.
class FatalPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* shared = std::getenv(kSharedHome)) {
      program_ = std::make_unique<Program>(std::filesystem::path(shared));
    } else {
      program_ = std::make_unique<Program>();
      ::setenv(kSharedHome, program_->home.root().c_str(), 1);
    }
  }
  void TearDown() override { ::unsetenv(kSharedHome); }
  Program& shared_program() { return *program_; }

 private:
  std::unique_ptr<Program> program_;
};

std::vector<nlohmann::json> panics(const Program& program) {
  std::vector<nlohmann::json> out;
  for (const auto& envelope : program.envelopes()) {
    if (envelope.event.contains("exception")) out.push_back(envelope.event);
  }
  return out;
}

TEST_F(FatalPaths, APluginThatFailsToStartIsAPanicNamingIt) {
  Program& program = shared_program();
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

TEST_F(FatalPaths, AContextThatCannotBeBuiltEndsWithCode101AndOneLine) {
  Program& program = shared_program();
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

TEST_F(FatalPaths, AMissingWebEngineShowsTheDialogAndEndsWithCode1WithoutAPanic) {
  Program& program = shared_program();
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

TEST_F(FatalPaths, ABuildErrorNamingTheMissingWebEngineShowsTheDialogInsteadOfAPanic) {
  Program& program = shared_program();
  program.prepare = [](HeadlessPlatform& desktop) {
    desktop.fail_operation(Op::SystemAcquireSingleInstance, "Could not find the webview runtime");
  };
  EXPECT_EXIT(run_app(program.options({}, never("setup ran"))), ::testing::ExitedWithCode(1), "");
  EXPECT_TRUE(panics(program).empty());
  EXPECT_THAT(program.log_text(), HasSubstr("Webview runtime is not installed; exiting without panic"));
}

TEST_F(FatalPaths, AnotherMainWindowErrorEndsSetupWithAPanic) {
  Program& program = shared_program();
  program.prepare = [](HeadlessPlatform& desktop) { desktop.fail_operation(Op::WindowCreate, "out of X resources"); };
  EXPECT_EXIT(run_app(program.options({}, never("setup finished"))), ::testing::ExitedWithCode(101),
              "out of X resources");
  auto reported = panics(program);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]["tags"]["main_thread_phase"], "create-main-window");
}

TEST_F(FatalPaths, SigtermIsTheEndOfTheSession) {
  Program& program = shared_program();
  auto options = program.options({}, [](framework::App&, HeadlessPlatform&) { std::raise(SIGTERM); });
  options.watch_session_end = true;
  // The program's own way out: the run returns and the process ends after it.
  EXPECT_EXIT(end_process_after(run_app(std::move(options))), ::testing::ExitedWithCode(0), "");
  const std::string log = program.log_text();
  EXPECT_THAT(log, HasSubstr("run: exiting (pid="));
  EXPECT_THAT(log, HasSubstr("run: SIGTERM ended the session; ending the run with the session's short limits (pid="));
  // The run ended in its order, after the loop returned, not from inside the Exit event.
  EXPECT_THAT(log, HasSubstr("run: ended in order ("));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Windows")));
}

TEST_F(FatalPaths, ASecondStartHandsOverAndEndsWithCode0) {
  Program& program = shared_program();
  program.prepare = [](HeadlessPlatform& desktop) { desktop.set_single_instance_primary(false); };
  EXPECT_EXIT(run_app(program.options({"--hidden"}, never("setup ran"))), ::testing::ExitedWithCode(0), "");
  EXPECT_THAT(program.log_text(), HasSubstr("single-instance: handed this start over to the running instance"));
  EXPECT_THAT(program.log_text(), ::testing::Not(HasSubstr("setup-start")));
}

}  // namespace
}  // namespace tessaran::app
