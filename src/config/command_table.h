#pragma once

// The app commands as data: for each command its name, the subsystem that handles
// it, how it runs and its arguments in decoding order. A subsystem registers a handler
// per name with its run mode (its add_*_commands); the program checks those
// registrations against this table as it builds (app/builder.cpp: the same names, each
// run as given here), and the access-control manifest is built from its names.
//
//   const CommandSpec* spec = find_command("sync_add_link");
//   spec->mode;    // RunMode::Task
//   spec->args();  // app handle, folderReference (text), folderName (text), ...
//
// Names compare exactly: same bytes, case-sensitive, no trimming.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaran::config {

enum class ArgKind : uint8_t {
  Text,           // a JSON string
  Boolean,        // true or false
  Number,         // any JSON number, read as a 64-bit float
  WholeU32,       // a JSON integer 0..4294967295
  WholeU64,       // a JSON integer 0..18446744073709551615
  WholeU8,        // a JSON integer 0..255
  TextList,       // a JSON array of strings
  Object,         // a JSON object decoded into the record named by `type`
  ObjectList,     // a JSON array of such objects
  JsonValue,      // any JSON value; the handler decodes it
  JsonObject,     // any JSON object
  AppHandle,      // from the framework, not the payload
  CallingWindow,  // from the framework: the window holding the calling webview
  ManagedState,   // from the framework: the registered state named by `type`
};

struct ArgSpec {
  std::string_view key;  // camelCase payload key; for managed states the field name
  ArgKind kind = ArgKind::Text;
  bool optional = false;  // absent or null means absent
  std::string_view type;  // record or state type for Object, ObjectList, ManagedState
};

// True for the kinds that come from the framework rather than from the payload.
constexpr bool from_framework(ArgKind kind) {
  return kind == ArgKind::AppHandle || kind == ArgKind::CallingWindow || kind == ArgKind::ManagedState;
}

enum class RunMode : uint8_t {
  MainThread,  // the handler runs inside the dispatcher's call and answers before it returns
  Dispatcher,  // main thread; the dispatcher decodes the arguments itself
  Task,        // the body runs as a task on the async runtime and answers when it ends
};

// The subsystem whose handler (or function) a command reaches.
enum class Family : uint8_t {
  App,            // carried out by the application core's dispatcher
  Tabs,           // product tabs and shell windows
  Bridge,         // page bridge and navigation policy
  Menus,          // native menus and tray
  Locale,         // locale switching
  Session,        // session and account
  Sync,           // sync commands
  Downloads,      // downloads
  Video,          // video export and frame scrubbing
  LocalMedia,     // local media
  Notifications,  // notifications
  Health,         // health monitoring
  Feedback,       // feedback, logs, settings and onboarding
};

std::string_view family_name(Family family);

inline constexpr size_t kMaxCommandArgs = 16;

struct CommandSpec {
  std::string_view name;
  Family family = Family::App;
  RunMode mode = RunMode::MainThread;
  bool starts_background = false;  // answers at once and leaves background work running
  std::array<ArgSpec, kMaxCommandArgs> arg_storage{};
  size_t arg_count = 0;

  std::span<const ArgSpec> args() const { return {arg_storage.data(), arg_count}; }
};

// All 117 app commands with a handler, in the order of their tables.
std::span<const CommandSpec> command_table();

// The command of this exact name, or nullptr.
const CommandSpec* find_command(std::string_view name);

// Names that carry access-control permissions but have no command: pages may be
// granted them, and the dispatcher answers "not found".
inline constexpr std::array<std::string_view, 2> kPermissionOnlyCommands = {"read_shell_log", "send_product_shortcut"};

// Every name that gets an allow-/deny- permission: the table's names and the two above.
std::vector<std::string> acl_command_names();

}  // namespace tessaran::config
