#pragma once

// The dispatcher's rules in one place: commands registered by exact name, each run
// either on the main thread inside the call or as a task on the async runtime.
// Subsystems add their handlers as they land; a name nobody registered is simply
// absent, and the bridge answers "Command {} not found".
//
//   CommandTable commands;
//   commands.add("sync_add_link", RunOn::Task, sync::add_link);
//   builder.invoke_handler([&commands](Invoke& call) { return commands.dispatch(call); });

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/ipc.h"

namespace tessaran::framework {

enum class RunOn {
  Main,  // the handler runs inside the call and answers before it returns
  Task,  // the body runs on the async runtime and answers when it ends
};

// A command's handler: decodes its arguments from the call and answers it exactly once.
using CommandHandler = std::function<void(Invoke& call)>;

class CommandTable {
 public:
  // Refused when the name is taken or empty.
  Result<void> add(std::string name, RunOn run_on, CommandHandler handler);
  bool contains(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }
  // How a registered command runs, by name; none when nobody registered it.
  std::optional<RunOn> run_on(std::string_view name) const;
  // The registered names, in byte order.
  std::vector<std::string> names() const;

  // Exact, case-sensitive match on the whole name. Unknown: the call is left alone and
  // false is returned. Known: a main-thread command has answered when this returns; a
  // task command is started and answers later (argument errors included).
  bool dispatch(Invoke& call) const;

 private:
  struct Entry {
    RunOn run_on;
    CommandHandler handler;
  };
  std::map<std::string, Entry, std::less<>> commands_;
};

}  // namespace tessaran::framework
