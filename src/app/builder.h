#pragma once

// build_app: the program's pieces made into one framework application, in a fixed
// order: plugins, the seventeen managed states, the command dispatcher, the setup
// hook, the run- and window-event handlers, and the generated context, which is
// built on a thread of its own with an 8 MiB stack.
//
//   BuildInputs inputs{.log_folder = log::shell_log_folder(), .args = args, .cwd = cwd,
//                      .make_context = [] { return config::generate_context(); }};
//   auto built = build_app(platform, inputs);
//   if (!built) ... built.error().plugin names a plugin that failed to start ...
//
// Every call starts from nothing: a second call builds fresh states and plugins.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "config/config.h"
#include "framework/app.h"
#include "framework/dispatch.h"

namespace tessaran::app {

inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kContextThreadName = "context-creation";

// Builds the generated application context; runs on the context thread.
using ContextFactory = std::function<Result<config::ApplicationContext>()>;

struct BuildInputs {
  // The log target list: the shell log folder, or none for a run without a log file.
  std::optional<std::filesystem::path> log_folder;
  // The process's arguments, program path first, and its working folder.
  std::vector<std::string> args;
  std::filesystem::path cwd;
  ContextFactory make_context;
};

// The app commands that have a handler today; a name nobody registered is answered
// "Command {} not found" by the bridge. Fails, naming each, when a registration fails
// (a name registered twice) or the registrations differ from config::command_table,
// which fails the start.
Result<std::shared_ptr<framework::CommandTable>> build_command_table();
// The registrations against config::command_table: every name of it registered and none
// besides, each run as the table says (a main-thread or dispatcher command inside the
// call, a task command on the runtime); the faults named one by one.
Result<void> check_registrations_against_command_table(const framework::CommandTable& table);

// Gives the built application, or the framework's error (a plugin that failed to
// start names itself). Ends the process when the context cannot be built: with a
// panic when its thread cannot be started, with exit code 101 and one line on the
// standard error when building it failed.
Expected<framework::App, framework::BuildError> build_app(platform::Platform& platform, const BuildInputs& inputs);

}  // namespace tessaran::app
