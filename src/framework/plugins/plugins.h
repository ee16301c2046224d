#pragma once

// The framework's plugins, one function each, for the app builder to register:
//
//   builder.plugin(plugins::autostart({"--hidden"}))
//          .plugin(plugins::notification())
//          .plugin(plugins::opener())
//          .plugin(plugins::process())
//          .plugin(plugins::dialog())
//          .plugin(plugins::core_commands({.name = "Tessaran", .version = "1.5.0",
//                                          .identifier = "com.example.app"}));
//
// Every command is reached as "plugin:<name>|<command>" and only after the access
// check passed. Commands run on the main thread; the dialogs block it while shown.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "framework/app.h"

namespace tessaran::framework::plugins {

// The version of this framework, as `plugin:app|framework_version` answers it.
inline constexpr const char* kFrameworkVersion = "1.0.0";

// "autostart": enable, disable, is_enabled. `args` follow the program path in the
// login entry.
std::unique_ptr<Plugin> autostart(std::vector<std::string> args);

// "notification": is_permission_granted, request_permission, notify. Its page script
// replaces `window.Notification` with one that goes through these commands.
std::unique_ptr<Plugin> notification();

// "opener": open_url (http, https, mailto and tel only), reveal_item_in_dir.
std::unique_ptr<Plugin> opener();

// How the process starts itself again. The default starts this program's own
// executable (/proc/self/exe) with `args`, detached.
using Relauncher = std::function<Result<void>()>;
// Starts `program` with `args`, detached, with no descriptor of ours but 0, 1 and 2.
Relauncher relaunch_program(std::filesystem::path program, std::vector<std::string> args);
Relauncher relaunch_self(std::vector<std::string> args);

// "process": exit, restart. A restart asks the program to exit; once the exit is no
// longer prevented, `relaunch` starts the new process.
std::unique_ptr<Plugin> process(Relauncher relaunch);
// The same restart asked by the program itself, from any thread (it runs on the main
// thread). Fails when the "process" plugin is not part of the application.
Result<void> request_restart(const App& app);

// "dialog": message, ask, confirm, open. Its page script replaces `window.alert` and
// `window.confirm` with the native dialogs; where a page may not call them, the
// engine's own dialogs stay in use.
std::unique_ptr<Plugin> dialog();

struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;
  std::string framework_version = kFrameworkVersion;
};

// The framework's own command families "app", "window" and "webview" (one plugin,
// named "core-commands"). Window and webview commands act only on the caller's own
// window and the webviews inside it.
std::unique_ptr<Plugin> core_commands(AppInfo info);

// The page scripts, for tests and for backends that want to check what is installed.
const std::string& dialog_page_script();
const std::string& notification_page_script();

}  // namespace tessaran::framework::plugins
