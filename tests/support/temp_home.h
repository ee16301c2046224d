#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tessaran::testing {

// A fresh folder that stands in for the user's home for the life of the object:
// HOME and the XDG_* variables point inside it, and are put back afterwards.
class TempHome {
 public:
  TempHome();
  // The home another process made (a death test's parent): used as it is and left in place.
  explicit TempHome(std::filesystem::path existing);
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path config_home() const { return root_ / ".config"; }
  std::filesystem::path state_home() const { return root_ / ".local" / "state"; }
  std::filesystem::path data_home() const { return root_ / ".local" / "share"; }
  std::filesystem::path cache_home() const { return root_ / ".cache"; }
  std::filesystem::path runtime_dir() const { return root_ / "run"; }

 private:
  void set_env(const char* name, const std::string& value);

  void point_env_here();

  std::filesystem::path root_;
  bool owned_ = true;
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh empty folder, removed with its content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tessaran::testing
