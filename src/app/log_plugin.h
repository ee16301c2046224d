#pragma once

// The framework plugin "log": starts the shell log with the targets the program
// gives it (none, or the shell log folder). Its start fails when the folder cannot
// be opened, and the program then builds again without a target.

#include <filesystem>
#include <optional>
#include <string>

#include "framework/app.h"

namespace tessaran::app {

inline constexpr std::string_view kLogPluginName = "log";

class LogPlugin final : public framework::Plugin {
 public:
  // `folder`: the one folder target, or none for a run without a log file.
  explicit LogPlugin(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}
  std::string name() const override { return std::string(kLogPluginName); }
  Result<void> initialize(framework::App& app) override;

 private:
  std::optional<std::filesystem::path> folder_;
};

}  // namespace tessaran::app
