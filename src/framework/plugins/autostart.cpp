/*
 * Answers the enable, disable and is_enabled commands through the platform's system service,
 * enabling with the argument list fixed at construction.
 */
#include "framework/plugins/plugins.h"

namespace tessaran::framework::plugins {
namespace {

class AutostartPlugin final : public Plugin {
 public:
  explicit AutostartPlugin(std::vector<std::string> args) : args_(std::move(args)) {}
  std::string name() const override { return "autostart"; }

  bool handle_command(Invoke& call, std::string_view command) override {
    auto& system = call.app().platform().system();
    // The comma answers first and then returns true, so a failed platform call still counts as
    // handled.
    if (command == "enable") return call.answer(system.enable_autostart(args_)), true;
    if (command == "disable") return call.answer(system.disable_autostart()), true;
    if (command == "is_enabled") return call.answer(system.is_autostart_enabled()), true;
    // Leaves the call unanswered.
    return false;
  }

 private:
  std::vector<std::string> args_;
};

}  // namespace

std::unique_ptr<Plugin> autostart(std::vector<std::string> args) {
  return std::make_unique<AutostartPlugin>(std::move(args));
}

}  // namespace tessaran::framework::plugins
