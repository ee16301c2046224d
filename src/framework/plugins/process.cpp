/*
 * Ends the program on request and can start it again. A restart is an ordinary exit with a flag
 * set: restart() raises restarting_ and asks the app to exit, and on_run_event launches the new
 * process when the Exit event arrives. The page reaches restart() through handle_command, the
 * program itself through request_restart, which finds the plugin in managed state and posts to the
 * main thread.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "base/log/log.h"
#include "framework/plugins/decode.h"
#include "framework/plugins/plugins.h"

extern char** environ;

namespace tessaran::framework::plugins {
namespace {

constexpr std::string_view kLogTarget = "tessaran_desktop_lib::framework::plugins::process";

class ProcessPlugin;

// Managed state: how the program reaches the plugin that owns the restart.
struct ProcessRestarter {
  ProcessPlugin* plugin = nullptr;
};

class ProcessPlugin final : public Plugin {
 public:
  explicit ProcessPlugin(Relauncher relaunch) : relaunch_(std::move(relaunch)) {}
  std::string name() const override { return "process"; }

  Result<void> initialize(App& app) override {
    // Stores a bare pointer to this plugin, so the plugin must outlive every use of the managed
    // state.
    app.manage(ProcessRestarter{this});
    return {};
  }

  // Main thread. True when the program exited and the new process was asked for.
  bool restart(const App& app) {
    // Both flags are set before exit() because on_run_event reads and changes them while exit()
    // runs; the result counts on the Exit event arriving before exit() returns.
    restarting_ = true;
    relaunched_ = false;
    app.exit(0);
    // The exit was prevented. Left set, the flag would turn a later plain exit into a restart.
    if (!relaunched_) restarting_ = false;
    return relaunched_;
  }

  bool handle_command(Invoke& call, std::string_view command) override {
    if (command == "exit") {
      auto code = call.arg_with<std::int32_t>("code", detail::decode_i32);
      if (!code) return call.reject(code.error()), true;
      // Answered first, because the exit below may end the program.
      call.resolve(nullptr);
      call.app().exit(*code);
      return true;
    }
    if (command == "restart") {
      // Something may keep the program running: then no new process was started.
      if (!restart(call.app())) return call.reject("the restart did not happen: the program did not exit"), true;
      return call.resolve(nullptr), true;
    }
    return false;
  }

  void on_run_event(App&, RunEvent& event) override {
    if (event.kind != RunEvent::Kind::Exit || !restarting_) return;
    // Cleared before launching, so a second Exit event cannot start a second process. relaunched_
    // records that the exit went through; a launch that fails shows only in the log.
    restarting_ = false;
    relaunched_ = true;
    if (!relaunch_) return;
    if (auto started = relaunch_(); !started) {
      log::error(kLogTarget, "process: could not start the program again: {}", started.error());
    } else {
      log::info(kLogTarget, "process: started the program again");
    }
  }

 private:
  Relauncher relaunch_;
  // Main thread only: commands and run events both run there.
  bool restarting_ = false;
  bool relaunched_ = false;
};

}  // namespace

Result<void> request_restart(const App& app) {
  auto* restarter = app.try_state<ProcessRestarter>();
  if (restarter == nullptr || restarter->plugin == nullptr) return fail("the process plugin is not registered");
  ProcessPlugin* plugin = restarter->plugin;
  // The task may run after the caller's reference is gone, so it holds its own App. Success here
  // means the restart was queued, not that it happened.
  App copy = app;
  app.post_to_main([copy, plugin] {
    if (!plugin->restart(copy)) log::warn(kLogTarget, "process: the restart did not happen: the program did not exit");
  });
  return {};
}

Relauncher relaunch_program(std::filesystem::path program, std::vector<std::string> args) {
  return [program = std::move(program), args = std::move(args)]() -> Result<void> {
    // argv points into these strings, so the list is complete before the first pointer is taken;
    // growing it later could move them. Program /opt/a with --hidden gives "/opt/a", "--hidden"
    // and the closing null.
    std::vector<std::string> owned;
    owned.push_back(program.string());
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Our locks and sockets (single instance among them) must not live on in the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A new session detaches the child from our controlling terminal.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int status = posix_spawn(&pid, owned.front().c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself and does not report through errno.
    if (status != 0) return fail(fmt::format("could not start {}: {}", owned.front(), std::strerror(status)));
    return {};
  };
}

Relauncher relaunch_self(std::vector<std::string> args) {
  std::error_code error;
  // Read now, not at restart: if the executable is replaced meanwhile, the link would no longer
  // give the plain path.
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    // The failure is kept and returned when a restart is tried, so building the app still
    // succeeds.
    return [text = error.message()]() -> Result<void> {
      return fail(fmt::format("could not find this program: {}", text));
    };
  }
  return relaunch_program(std::move(program), std::move(args));
}

std::unique_ptr<Plugin> process(Relauncher relaunch) { return std::make_unique<ProcessPlugin>(std::move(relaunch)); }

}  // namespace tessaran::framework::plugins
