#pragma once

// The framework plugin "single-instance": the first start keeps running and is told
// of later ones (through the framework's second-instance handlers); a later start
// hands its arguments and working folder to the first and ends with exit code 0
// before anything of it is shown.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "framework/app.h"

namespace tessaran::app {

class SingleInstancePlugin final : public framework::Plugin {
 public:
  // In the running instance, once per later start, on the main thread.
  using Callback =
      std::function<void(framework::App&, const std::vector<std::string>& args, const std::filesystem::path& cwd)>;
  // `args`: this start's arguments, program path first.
  SingleInstancePlugin(std::vector<std::string> args, std::filesystem::path cwd, Callback callback = {})
      : args_(std::move(args)), cwd_(std::move(cwd)), callback_(std::move(callback)) {}
  std::string name() const override { return "single-instance"; }
  Result<void> initialize(framework::App& app) override;
  // At exit the lock goes first: a restart's new process (started by a plugin added
  // after this one) must not hand its start to the ending instance.
  void on_run_event(framework::App& app, framework::RunEvent& event) override;

 private:
  std::vector<std::string> args_;
  std::filesystem::path cwd_;
  Callback callback_;
};

}  // namespace tessaran::app
