/*
 * Maps command names to handlers and runs each call where its entry says: directly on the calling
 * thread for main commands, otherwise in a spawned task.
 */
#include "framework/dispatch.h"

#include "base/threads.h"
#include "framework/app.h"

namespace tessaran::framework {

Result<void> CommandTable::add(std::string name, RunOn run_on, CommandHandler handler) {
  if (name.empty()) return fail("a command needs a name");
  if (!handler) return fail(fmt::format("command `{}` has no handler", name));
  // A duplicate leaves the first registration in place, and the error takes its name from that
  // entry.
  auto [it, inserted] = commands_.try_emplace(std::move(name), Entry{run_on, std::move(handler)});
  if (!inserted) return fail(fmt::format("command `{}` is registered twice", it->first));
  return {};
}

bool CommandTable::contains(std::string_view name) const { return commands_.find(name) != commands_.end(); }

std::optional<RunOn> CommandTable::run_on(std::string_view name) const {
  auto it = commands_.find(name);
  if (it == commands_.end()) return std::nullopt;
  return it->second.run_on;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [name, entry] : commands_) out.push_back(name);
  return out;
}

// False means the name is unknown and the call is untouched. After true, the call may have been
// moved away, so the caller must not rely on it.
bool CommandTable::dispatch(Invoke& call) const {
  auto it = commands_.find(std::string_view(call.command()));
  if (it == commands_.end()) return false;
  if (it->second.run_on == RunOn::Main) {
    it->second.handler(call);
    return true;
  }
  // The task owns the call; nobody waits for it or keeps its handle.
  App app = call.app();
  // The handler is copied, so the task does not depend on the table; `mutable` lets it pass its
  // own call by non-const reference.
  app.spawn([handler = it->second.handler, task_call = std::move(call)]() mutable {
    try {
      handler(task_call);
    } catch (...) {
      // The responder then answers that the command ended without an answer.
      threads::report_panic(threads::describe_current_exception());
    }
  });
  return true;
}

}  // namespace tessaran::framework
